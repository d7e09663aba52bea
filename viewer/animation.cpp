/*
 * Checks the order, fields and image data of acTL, fcTL and fdAT chunks fed in file order.
 * begin_chunk judges what the type, length and place already tell; add_data gathers the leading
 * fields, however the bytes are cut up, and judges them once they are whole. An fcTL after IDAT
 * opens a frame, whose fdAT data goes to the shared ImageDataCheck until the next fcTL, at_end or
 * stop closes it. The sequence number and the fcTL count run on from chunk to chunk.
 */
#include "viewer/animation.h"

#include "png/chunk_type.h"
#include "png/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Whether a chunk's length field is `size`, or at least `size`; a length
// field over 2^31 - 1 (negative here) is neither.
bool length_is(std::int32_t length, std::size_t size)
{
    return length >= 0 && static_cast<std::size_t>(length) == size;
}

bool length_at_least(std::int32_t length, std::size_t size)
{
    return length >= 0 && static_cast<std::size_t>(length) >= size;
}

}  // namespace

AnimationCheck::AnimationCheck(Findings& findings, ImageDataCheck& image_data)
    : findings_(findings), image_data_(image_data)
{
}

bool AnimationCheck::is_animation_chunk(const char (&type)[5])
{
    return type_is(type, ACTL_NAME) || type_is(type, FCTL_NAME) || type_is(type, FDAT_NAME);
}

void AnimationCheck::begin_chunk(const char (&type)[5], std::int32_t length,
                                 const AnimationContext& context)
{
    // Kept because the fields are judged later, in add_data, which is given no context of its own.
    context_ = context;
    length_ = length;
    fields_read_ = 0;
    counting_actl_ = false;
    if (type_is(type, ACTL_NAME)) {
        kind_ = Kind::ACTL;
        // Set for a misplaced acTL too, so that the fcTL chunks after it are not also reported as
        // lacking one.
        any_actl_ = true;
        if (!length_is(length, ACTL_DATA_SIZE))
            findings_.add("Chunk error: acTL of length %d, not 8\n", static_cast<int>(length));
        if (context.idat_seen) {
            findings_.add("Order error: acTL after IDAT\n");
        } else if (actl_seen_) {
            findings_.add("Order error: second acTL\n");
        } else {
            // The first acTL before IDAT gets here; check_actl passes over the count of any other.
            actl_seen_ = true;
            counting_actl_ = true;
        }
    } else if (type_is(type, FCTL_NAME)) {
        kind_ = Kind::FCTL;
        // The frame before is closed first, while frame_number_ and frame_has_data_ still describe
        // it.
        end_frame(false);
        ++fctl_count_;
        findings_.frame(fctl_count_);
        if (!length_is(length, FCTL_DATA_SIZE))
            findings_.add("Chunk error: fcTL of length %d, not 26\n", static_cast<int>(length));
        // Said once for the file, not again at each further fcTL.
        if (!any_actl_ && !missing_actl_said_) {
            findings_.add("Order error: fcTL before any acTL\n");
            missing_actl_said_ = true;
        }
        if (!context.idat_seen) {
            if (fctl_before_idat_)
                findings_.add("Order error: second fcTL before IDAT\n");
            fctl_before_idat_ = true;
        } else {
            // Its frame's data is its fdAT chunks, checked once its fields are read.
            frame_open_ = true;
            // check_fctl sets this if the rectangle holds; until then no fdAT data is passed to
            // image_data_.
            frame_checked_ = false;
            frame_has_data_ = false;
            frame_number_ = fctl_count_;
        }
    } else {
        kind_ = Kind::FDAT;
        if (!length_at_least(length, SEQUENCE_NUMBER_SIZE))
            findings_.add("Chunk error: fdAT of length %d, not at least 4\n",
                          static_cast<int>(length));
        if (!context.idat_seen) {
            findings_.add("Order error: fdAT before IDAT\n");
        } else if (!frame_open_) {
            findings_.add("Order error: fdAT before its frame's fcTL\n");
        } else {
            frame_has_data_ = true;
            findings_.frame(frame_number_);
            // The fdAT chunks of a frame form one stream, so a stream still open is carried on,
            // not started again.
            if (frame_checked_ && !image_data_.open())
                start_frame_data(context);
        }
    }
}

void AnimationCheck::add_data(std::span<const std::uint8_t> bytes)
{
    std::size_t wanted = 0;
    switch (kind_) {
    case Kind::ACTL: wanted = length_is(length_, ACTL_DATA_SIZE) ? ACTL_DATA_SIZE : 0; break;
    case Kind::FCTL:
        // An fcTL of the wrong length still has its sequence number read if it can hold one: at 20
        // bytes, 4 are wanted and check_fctl is left out, but the numbering stays in step.
        if (length_is(length_, FCTL_DATA_SIZE))
            wanted = FCTL_DATA_SIZE;
        else if (length_at_least(length_, SEQUENCE_NUMBER_SIZE))
            wanted = SEQUENCE_NUMBER_SIZE;
        break;
    case Kind::FDAT:
        wanted = length_at_least(length_, SEQUENCE_NUMBER_SIZE) ? SEQUENCE_NUMBER_SIZE : 0;
        break;
    case Kind::NONE: return;
    }
    // Portions may be cut anywhere: with 4 bytes wanted and 3 read, a portion of 10 gives 1 to the
    // number and, in an fdAT chunk, leaves 9 as image data.
    if (fields_read_ < wanted) {
        std::size_t taken = std::min(wanted - fields_read_, bytes.size());
        std::memcpy(fields_.data() + fields_read_, bytes.data(), taken);
        fields_read_ += taken;
        bytes = bytes.subspan(taken);
        if (fields_read_ == wanted) {
            if (kind_ == Kind::ACTL) {
                check_actl();
            } else {
                check_sequence(u32_be_at(fields_.data()));
                if (wanted == FCTL_DATA_SIZE)
                    check_fctl();
            }
        }
    }
    if (kind_ == Kind::FDAT && fields_read_ == SEQUENCE_NUMBER_SIZE && frame_open_ &&
        frame_checked_ && !bytes.empty())
        image_data_.add(bytes);
}

void AnimationCheck::check_actl()
{
    if (!counting_actl_)
        return;
    frames_declared_ = u32_be_at(fields_.data());
    // A count of 0 leaves actl_counted_ false, so at_end does not hold the fcTL chunks against it.
    if (frames_declared_ == 0)
        findings_.add("Chunk error: acTL frame count 0, not 1 or more\n");
    else
        actl_counted_ = true;
}

void AnimationCheck::check_sequence(std::uint32_t number)
{
    if (number != next_sequence_)
        findings_.add("Order error: sequence number %u of %s, expected %u\n",
                      static_cast<unsigned>(number), kind_ == Kind::FCTL ? "fcTL" : "fdAT",
                      static_cast<unsigned>(next_sequence_));
    // Follows the number found, so that one gap gives one finding: in 0, 1, 5, 6 the 5 is
    // reported, and 6 is then expected.
    next_sequence_ = number + 1;
}

void AnimationCheck::check_fctl()
{
    const std::uint8_t* f = fields_.data();
    std::uint32_t width = u32_be_at(f + 4);
    std::uint32_t height = u32_be_at(f + 8);
    std::uint32_t x = u32_be_at(f + 12);
    std::uint32_t y = u32_be_at(f + 16);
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
        // Added in 64 bits because 32 would wrap: x 4294967295 with width 1 gives 4294967296, not
        // 0.
        if (std::uint64_t{x} + width > canvas.width || std::uint64_t{y} + height > canvas.height) {
            findings_.add(
                "Chunk error: fcTL frame of %u x %u at %u,%u is outside the %u x %u image\n",
                static_cast<unsigned>(width), static_cast<unsigned>(height),
                static_cast<unsigned>(x), static_cast<unsigned>(y),
                static_cast<unsigned>(canvas.width), static_cast<unsigned>(canvas.height));
            inside = false;
        } else if (!context_.idat_seen &&
                   (x != 0 || y != 0 || width != canvas.width || height != canvas.height)) {
            // The default image's own control: the whole canvas.
            findings_.add(
                "Chunk error: fcTL before IDAT is %u x %u at %u,%u, not the whole image\n",
                static_cast<unsigned>(width), static_cast<unsigned>(height),
                static_cast<unsigned>(x), static_cast<unsigned>(y));
        }
    }
    if (dispose > 2)
        findings_.add("Chunk error: fcTL dispose op %d is not 0, 1 or 2\n", dispose);
    if (blend > 1)
        findings_.add("Chunk error: fcTL blend op %d is not 0 or 1\n", blend);
    // An fcTL before IDAT has no open frame and stops here; its data is the IDAT stream. The
    // prefix takes at most 39 bytes with its zero byte, for a frame number of ten digits.
    if (frame_open_ && inside && context_.data_readable) {
        frame_checked_ = true;
        frame_width_ = width;
        frame_height_ = height;
        // NOLINTNEXTLINE(cert-err33-c): the prefix always fits
        std::snprintf(prefix_, sizeof prefix_,
                      "Image data error in frame %u: ", static_cast<unsigned>(frame_number_));
    }
}

void AnimationCheck::start_frame_data(const AnimationContext& context)
{
    // frame_checked_ is set only when a header was there, so the pointer can be followed. The copy
    // keeps the image's bit depth and colour type and takes the frame's own size.
    StreamImage image{*context.header, context.palette_entries};
    image.header.width = frame_width_;
    image.header.height = frame_height_;
    image_data_.start(image, prefix_, "fdAT");
}

void AnimationCheck::end_frame(bool quiet)
{
    // Before the first fcTL after IDAT, or once the frame is closed, a call does nothing.
    if (!frame_open_)
        return;
    frame_open_ = false;
    // What is found of the frame as a whole belongs to it, whichever chunk
    // ends it.
    const std::uint32_t frame_of_chunk = findings_.frame();
    findings_.frame(frame_number_);
    end_frame_data(quiet);
    findings_.frame(frame_of_chunk);
}

void AnimationCheck::end_frame_data(bool quiet)
{
    if (!frame_has_data_) {
        if (!quiet)
            findings_.print_now("Order error: frame %u has no fdAT chunk\n",
                                static_cast<unsigned>(frame_number_));
        return;
    }
    // Without a usable rectangle no stream was started, so there is none to end.
    if (frame_checked_)
        image_data_.end(quiet);
}

void AnimationCheck::at_end()
{
    end_frame(false);
    // Broken fcTL chunks and one before IDAT count as well: an acTL of 3 with 2 fcTL chunks is
    // reported.
    if (actl_counted_ && frames_declared_ != fctl_count_)
        findings_.add("Chunk error: acTL gives %u frames, the file has %u fcTL chunks\n",
                      static_cast<unsigned>(frames_declared_), static_cast<unsigned>(fctl_count_));
}

void AnimationCheck::stop(bool quiet)
{
    end_frame(quiet);
}
