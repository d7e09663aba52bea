/*
 * Judges an ICC profile that arrives in pieces of whatever length, keeping only the header and the
 * current tag entry. After start() clears the state, take() moves the bytes through three stages:
 * the header, the tag entries, then data that is merely counted. check_header() runs when the
 * header is full and sets tag_count_, which opens the tag stage; check_tag() runs each time an
 * entry fills. All of them report through first_, and once it holds a finding take() reads no
 * further.
 */
#include "viewer/icc_profile.h"

#include "png/stream.h"
#include "viewer/findings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A profile's header is 128 bytes, its tag count 4 more; each tag entry is
// a signature, an offset and a length.
constexpr std::uint32_t HEADER_SIZE = 132;
constexpr std::uint32_t TAG_ENTRY_SIZE = 12;

// libpng's default limit on a chunk's memory, which a profile must keep to.
constexpr std::uint32_t LARGEST_PROFILE = 8000000;

// The D50 white of the profile connection space, in s15Fixed16 numbers.
constexpr std::uint32_t D50[3] = {0xF6D6, 0x10000, 0xD32D};

// The classes of profiles that describe an image's colours: display,
// input, output and colour-space conversion.
constexpr const char* IMAGE_CLASSES[] = {"mntr", "scnr", "prtr", "spac"};

bool is(const std::uint8_t* bytes, const char* name)
{
    // Exactly four bytes are compared, so a shorter name needs its padding, as in "RGB ".
    return std::memcmp(bytes, name, 4) == 0;
}

}  // namespace

// Assigning a fresh object resets counters, buffers and finding together, so a member with an
// initializer cannot carry over from the previous profile.
void ProfileCheck::start(int color_type)
{
    *this = ProfileCheck{};
    color_type_ = color_type;
}

bool ProfileCheck::take(std::span<const std::uint8_t> bytes)
{
    std::size_t at = 0;
    while (at < bytes.size() && !first_.has()) {
        if (received_ < HEADER_SIZE) {
            std::size_t step = std::min<std::size_t>(bytes.size() - at, HEADER_SIZE - received_);
            std::copy_n(bytes.data() + at, step, header_.data() + received_);
            // The size is judged once, in the step that brings the fourth byte, whether that step
            // adds one byte or the whole header.
            bool had_size = received_ >= 4;
            received_ += step;
            at += step;
            if (!had_size && received_ >= 4) {
                size_ = u32_be_at(header_.data());
                // Past this test size_ is at least 132, so the later size_ - received_ cannot
                // wrap.
                if (size_ < HEADER_SIZE)
                    first_.found("Chunk error: iCCP profile of %u bytes, under %u\n",
                                 static_cast<unsigned>(size_), static_cast<unsigned>(HEADER_SIZE));
                else if (size_ > LARGEST_PROFILE)
                    first_.found("Chunk error: iCCP profile of %u bytes, over %u\n",
                                 static_cast<unsigned>(size_),
                                 static_cast<unsigned>(LARGEST_PROFILE));
                else if (size_ % 4 != 0)
                    first_.found("Chunk error: iCCP profile of %u bytes, not a multiple of 4\n",
                                 static_cast<unsigned>(size_));
            }
            if (received_ == HEADER_SIZE && !first_.has())
                check_header();
            continue;
        }
        if (tags_checked_ < tag_count_) {
            // An entry may be cut between calls. In pieces of 5, the 27th piece gives 2 bytes to
            // the header and 3 to the first entry, which the next two pieces fill with 5 and 4.
            std::size_t step = std::min(bytes.size() - at, TAG_ENTRY_SIZE - tag_bytes_);
            std::copy_n(bytes.data() + at, step, tag_.data() + tag_bytes_);
            tag_bytes_ += step;
            received_ += step;
            at += step;
            if (tag_bytes_ == TAG_ENTRY_SIZE)
                check_tag();
            continue;
        }
        // The tags' data: nothing more is judged, only counted.
        if (received_ >= size_)
            break;
        // received_ stops exactly at size_, so bytes after the profile are not counted.
        std::uint64_t step = std::min<std::uint64_t>(bytes.size() - at, size_ - received_);
        received_ += step;
        at += static_cast<std::size_t>(step);
    }
    // size_ is still 0 before four bytes have come, and without the first test an unread profile
    // would count as whole.
    return first_.has() || (received_ >= 4 && received_ >= size_);
}

void ProfileCheck::check_header()
{
    const std::uint8_t* header = header_.data();
    std::uint32_t intent = u32_be_at(header + 64);
    if (!is(header + 36, "acsp")) {
        first_.found("Chunk error: iCCP profile signature is not acsp\n");
    } else if (intent > 3) {
        first_.found("Chunk error: iCCP profile rendering intent %u is not 0 to 3\n",
                     static_cast<unsigned>(intent));
    } else if (u32_be_at(header + 68) != D50[0] || u32_be_at(header + 72) != D50[1] ||
               u32_be_at(header + 76) != D50[2]) {
        first_.found("Chunk error: iCCP profile illuminant is not D50\n");
    } else if (std::none_of(std::begin(IMAGE_CLASSES), std::end(IMAGE_CLASSES),
                            [&](const char* name) { return is(header + 12, name); })) {
        first_.found("Chunk error: iCCP profile is not of a class for images\n");
    } else if (!is(header + 16, "RGB ") && !is(header + 16, "GRAY")) {
        first_.found("Chunk error: iCCP profile color space is not RGB or gray\n");
    } else if (color_type_ >= 0 &&
               is(header + 16, "GRAY") != is_grayscale(static_cast<std::uint8_t>(color_type_))) {
        first_.found("Chunk error: iCCP profile color space does not fit color type %d\n",
                     color_type_);
    } else if (!is(header + 20, "XYZ ") && !is(header + 20, "Lab ")) {
        first_.found("Chunk error: iCCP profile connection space is not XYZ or Lab\n");
    }
    tag_count_ = u32_be_at(header + 128);
    // The product needs 64 bits: 0x40000000 tags of 12 bytes wrap to 0 in 32 bits, and the table
    // would seem to fit.
    std::uint64_t table_end = HEADER_SIZE + std::uint64_t{tag_count_} * TAG_ENTRY_SIZE;
    if (!first_.has() && table_end > size_)
        first_.found("Chunk error: iCCP profile of %u bytes cannot hold %u tags\n",
                     static_cast<unsigned>(size_), static_cast<unsigned>(tag_count_));
}

void ProfileCheck::check_tag()
{
    std::uint32_t offset = u32_be_at(tag_.data() + 4);
    std::uint32_t length = u32_be_at(tag_.data() + 8);
    // Counted before the tests, so findings number the tags from 1.
    ++tags_checked_;
    tag_bytes_ = 0;
    // Added in 64 bits, since offset 0xFFFFFFFC with length 8 would wrap to 4 and pass.
    if (std::uint64_t{offset} + length > size_)
        first_.found("Chunk error: iCCP profile tag %u lies outside the profile\n",
                     static_cast<unsigned>(tags_checked_));
    else if (offset % 4 != 0)
        first_.found("Chunk error: iCCP profile tag %u starts at %u, not a multiple of 4\n",
                     static_cast<unsigned>(tags_checked_), static_cast<unsigned>(offset));
}
