/*
 * Checks the animation chunks of a PNG as they stream past: their lengths, their order, their
 * shared sequence numbers, and whether frames fit the image. begin_chunk judges what the type,
 * length and position tell, add_data gathers the leading fields from pieces of any size and judges
 * them once complete, and at_end compares totals. A frame opens at an fcTL after IDAT and stays
 * open until the next fcTL, at_end or stop. In between, the bytes of its fdAT chunks go to the
 * shared ImageDataCheck, provided its fcTL passed the checks.
 */
#include "viewer/animation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Widens before shifting: a byte of 0x80 or more shifted by 24 as a plain int would reach the sign
// bit. Bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

constexpr std::int32_t CONTROL_LENGTH = 8;
constexpr std::int32_t FRAME_CONTROL_LENGTH = 26;
constexpr std::int32_t SEQUENCE_LENGTH = 4;

}  // namespace

AnimationCheck::AnimationCheck(Findings& findings, ImageDataCheck& image_data)
    : findings_(findings), image_data_(image_data)
{
}

bool AnimationCheck::is_animation_chunk(const char (&type)[5])
{
    return std::memcmp(type, "acTL", 4) == 0 || std::memcmp(type, "fcTL", 4) == 0 ||
           std::memcmp(type, "fdAT", 4) == 0;
}

// Expects a type that is_animation_chunk accepts: whatever is neither acTL nor fcTL is handled as
// fdAT.
void AnimationCheck::begin_chunk(const char (&type)[5], std::int32_t length,
                                 const AnimationContext& context)
{
    context_ = context;
    length_ = length;
    fields_read_ = 0;
    counting_control_ = false;
    if (std::memcmp(type, "acTL", 4) == 0) {
        kind_ = Kind::actl;
        // Set even for a misplaced acTL, so that a later fcTL is not also reported as having none
        // before it.
        any_control_ = true;
        if (length != CONTROL_LENGTH)
            findings_.add("Chunk error: acTL of length %d, not 8\n", static_cast<int>(length));
        if (context.idat_seen) {
            findings_.add("Order error: acTL after IDAT\n");
        } else if (control_seen_) {
            findings_.add("Order error: second acTL\n");
        } else {
            control_seen_ = true;
            // Only the first acTL before IDAT may set the declared frame count; a rejected one
            // leaves it alone.
            counting_control_ = true;
        }
    } else if (std::memcmp(type, "fcTL", 4) == 0) {
        kind_ = Kind::fctl;
        // Must come before the frame fields are reset below, since it reads whether the previous
        // frame had data.
        end_frame(false);
        ++frame_controls_;
        if (length != FRAME_CONTROL_LENGTH)
            findings_.add("Chunk error: fcTL of length %d, not 26\n", static_cast<int>(length));
        if (!any_control_ && !missing_control_said_) {
            findings_.add("Order error: fcTL before any acTL\n");
            missing_control_said_ = true;
        }
        if (!context.idat_seen) {
            if (control_before_idat_)
                findings_.add("Order error: second fcTL before IDAT\n");
            // An fcTL before IDAT opens no frame here, as its image is the IDAT data. It still
            // counts, so the first frame with fdAT data is then number 2.
            control_before_idat_ = true;
        } else {
            // Its frame's data is its fdAT chunks, checked once its fields are read.
            frame_open_ = true;
            frame_checked_ = false;
            frame_has_data_ = false;
            frame_number_ = frame_controls_;
        }
    } else {
        kind_ = Kind::fdat;
        if (length < SEQUENCE_LENGTH)
            findings_.add("Chunk error: fdAT of length %d, not at least 4\n", static_cast<int>(length));
        if (!context.idat_seen) {
            findings_.add("Order error: fdAT before IDAT\n");
        } else if (!frame_open_) {
            findings_.add("Order error: fdAT before its frame's fcTL\n");
        } else {
            frame_has_data_ = true;
            // The first fdAT starts the image check and later ones continue it while it is open,
            // so a frame's data may be split over several chunks. The header is dereferenced
            // because frame_checked_ was set only with a header present; the context must still
            // carry it.
            if (frame_checked_ && !image_data_.open())
                image_data_.start(*context.header, frame_width_, frame_height_, prefix_, "fdAT");
        }
    }
}

void AnimationCheck::add_data(std::span<const std::uint8_t> bytes)
{
    // How many leading bytes are worth gathering. An fcTL of length 20 still gives its 4-byte
    // sequence number but no frame fields; an acTL of the wrong length gives nothing.
    std::size_t wanted = 0;
    switch (kind_) {
    case Kind::actl: wanted = length_ == CONTROL_LENGTH ? CONTROL_LENGTH : 0; break;
    case Kind::fctl:
        wanted = length_ == FRAME_CONTROL_LENGTH ? FRAME_CONTROL_LENGTH
                 : length_ >= SEQUENCE_LENGTH    ? SEQUENCE_LENGTH
                                                 : 0;
        break;
    case Kind::fdat: wanted = length_ >= SEQUENCE_LENGTH ? SEQUENCE_LENGTH : 0; break;
    case Kind::none: return;
    }
    // Fields may arrive split: 26 bytes as 10 and then 16 are checked once, on the second call.
    // Afterwards fields_read_ equals wanted, so this block is not entered again for the chunk.
    if (fields_read_ < wanted) {
        std::size_t taken = std::min(wanted - fields_read_, bytes.size());
        std::memcpy(fields_.data() + fields_read_, bytes.data(), taken);
        fields_read_ += taken;
        bytes = bytes.subspan(taken);
        if (fields_read_ == wanted) {
            if (kind_ == Kind::actl) {
                check_control();
            } else {
                check_sequence(be32(fields_.data()));
                if (wanted == FRAME_CONTROL_LENGTH)
                    check_frame_control();
            }
        }
    }
    // What is left after the sequence number is image data: of a first piece of 10 bytes, 6 are
    // passed on.
    if (kind_ == Kind::fdat && fields_read_ == SEQUENCE_LENGTH && frame_open_ && frame_checked_ &&
        !bytes.empty())
        image_data_.add(bytes);
}

void AnimationCheck::check_control()
{
    if (!counting_control_)
        return;
    frames_declared_ = be32(fields_.data());
    // A count of 0 leaves control_counted_ false, so at_end does not report the same chunk again
    // as a mismatch.
    if (frames_declared_ == 0)
        findings_.add("Chunk error: acTL frame count 0, not 1 or more\n");
    else
        control_counted_ = true;
}

// fcTL and fdAT draw on one sequence.
void AnimationCheck::check_sequence(std::uint32_t number)
{
    if (number != next_sequence_)
        findings_.add("Order error: sequence number %u of %s, expected %u\n",
                      static_cast<unsigned>(number), kind_ == Kind::fctl ? "fcTL" : "fdAT",
                      static_cast<unsigned>(next_sequence_));
    // Continues from the number found, not the one expected, so a single gap is reported once: 0,
    // 1, 3, 4 gives one finding, at 3.
    next_sequence_ = number + 1;
}

void AnimationCheck::check_frame_control()
{
    // Bytes 0 to 3 are the sequence number, already checked; bytes 20 to 23, the frame's delay,
    // are not examined.
    const std::uint8_t* f = fields_.data();
    std::uint32_t width = be32(f + 4);
    std::uint32_t height = be32(f + 8);
    std::uint32_t x = be32(f + 12);
    std::uint32_t y = be32(f + 16);
    std::uint8_t dispose = f[24];
    std::uint8_t blend = f[25];
    bool placed = true;
    if (width == 0 || height == 0) {
        findings_.add("Chunk error: fcTL frame of %u x %u, not at least 1 x 1\n",
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
        placed = false;
    }
    // Without a valid header the frame has no canvas to be placed on.
    const ImageHeader* header = context_.header;
    bool inside = header != nullptr && placed;
    if (inside) {
        const ImageHeader& canvas = *header;
        // Added in 64 bits, as x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and pass as
        // inside.
        if (std::uint64_t{x} + width > canvas.width || std::uint64_t{y} + height > canvas.height) {
            findings_.add("Chunk error: fcTL frame of %u x %u at %u,%u is outside the %u x %u image\n",
                          static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(x), static_cast<unsigned>(y),
                          static_cast<unsigned>(canvas.width), static_cast<unsigned>(canvas.height));
            inside = false;
        } else if (!context_.idat_seen &&
                   (x != 0 || y != 0 || width != canvas.width || height != canvas.height)) {
            // The default image's own control: the whole canvas.
            findings_.add("Chunk error: fcTL before IDAT is %u x %u at %u,%u, not the whole image\n",
                          static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(x), static_cast<unsigned>(y));
        }
    }
    if (dispose > 2)
        findings_.add("Chunk error: fcTL dispose op %d is not 0, 1 or 2\n", dispose);
    if (blend > 1)
        findings_.add("Chunk error: fcTL blend op %d is not 0 or 1\n", blend);
    // Only a frame that lies inside the image has its data checked; for others the fdAT chunks are
    // still checked for order and sequence. Size and prefix are kept because the image check
    // starts later, at the first fdAT.
    if (frame_open_ && inside && context_.data_readable) {
        frame_checked_ = true;
        frame_width_ = width;
        frame_height_ = height;
        // NOLINTNEXTLINE(cert-err33-c): the prefix always fits
        std::snprintf(prefix_, sizeof prefix_, "Image data error in frame %u: ",
                      static_cast<unsigned>(frame_number_));
    }
}

// Closes the open frame, if there is one. Clearing frame_open_ first makes a repeated call
// harmless; `quiet` holds back the missing-data message and is passed on to the image check.
void AnimationCheck::end_frame(bool quiet)
{
    if (!frame_open_)
        return;
    frame_open_ = false;
    if (!frame_has_data_) {
        if (!quiet)
            findings_.print_now("Order error: frame %u has no fdAT chunk\n",
                                static_cast<unsigned>(frame_number_));
        return;
    }
    if (frame_checked_)
        image_data_.end(quiet);
}

void AnimationCheck::at_end()
{
    // The last frame has no following fcTL to close it.
    end_frame(false);
    // Counts fcTL chunks before IDAT too: an acTL of 3 with two fcTL chunks is reported.
    if (control_counted_ && frames_declared_ != frame_controls_)
        findings_.add("Chunk error: acTL gives %u frames, the file has %u fcTL chunks\n",
                      static_cast<unsigned>(frames_declared_), static_cast<unsigned>(frame_controls_));
}

// Unlike at_end, leaves the frame totals uncompared, as a pass that stops early may not have met
// all the fcTL chunks.
void AnimationCheck::stop(bool quiet)
{
    end_frame(quiet);
}
