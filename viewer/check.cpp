#include "viewer/check.h"

#include "png/chunk_type.h"
#include "png/crc32.h"
#include "png/marker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t LARGEST_DIMENSION = 0x7FFFFFFF;

// The bit depths each colour type allows; 0 for a colour type PNG does not have.
bool depth_allowed(std::uint8_t color_type, std::uint8_t depth)
{
    switch (color_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

bool is_color_type(std::uint8_t color_type)
{
    return color_type == 0 || color_type == 2 || color_type == 3 || color_type == 4 ||
           color_type == 6;
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bit 5 of the first letter clear: a decoder that does not know the chunk
// must refuse the file.
bool is_critical(const char (&type)[5])
{
    return (static_cast<unsigned char>(type[0]) & 0x20) == 0;
}

}  // namespace

// Texts and profiles are small, so their streams always go through zlib,
// whose words name a broken stream whichever inflater the image data has.
ChunkCheck::ChunkCheck(InflateBackend backend, bool quiet, std::uint64_t fast_from)
    : findings_(quiet), rules_(InflateBackend::zlib), image_data_(findings_, backend, fast_from),
      animation_(findings_, image_data_)
{
}

ChunkCheck::~ChunkCheck() = default;

void ChunkCheck::add(const char* text)
{
    add("%s", text);
}

template <typename... Values>
void ChunkCheck::add(const char* format, Values... values)
{
    findings_.add(format, values...);
}

void ChunkCheck::print_now(const char* text)
{
    print_now("%s", text);
}

template <typename... Values>
void ChunkCheck::print_now(const char* format, Values... values)
{
    // zlib may have found the open stream broken before what is printed now.
    image_data_.settle(true);
    findings_.print_now(format, values...);
}

bool ChunkCheck::type_is(const char* name) const
{
    return std::memcmp(type_, name, 4) == 0;
}

void ChunkCheck::begin_chunk(const char (&type)[5], std::int32_t length)
{
    bool idat = std::memcmp(type, "IDAT", 4) == 0;
    if (in_idat_run_ && !idat)
        end_image_data();
    in_idat_run_ = in_idat_run_ && idat;

    std::memcpy(type_, type, sizeof type_);
    length_ = length;
    crc_ = crc_add_block(crc_start(), std::span(reinterpret_cast<const std::uint8_t*>(type), 4));
    findings_.drop_pending();
    ++chunk_index_;
    animation_chunk_ = false;
    if (stopped_)
        return;
    rules_.begin_chunk(type, length, header_valid_ ? &header_ : nullptr);
    if (length < 0) {
        image_data_.settle(false);
        add("Chunk error: length %u of chunk %s is over 2147483647\n",
            static_cast<unsigned>(length), printable_type(type).text);
        stopped_ = true;
        return;
    }
    if (!std::all_of(type, type + 4, is_letter)) {
        add("Chunk error: type %s is not four letters\n", printable_type(type).text);
        return;
    }
    if (chunk_index_ == 0 && !type_is("IHDR"))
        add("Order error: first chunk is %s, not IHDR\n", printable_type(type).text);

    if (type_is("IHDR")) {
        if (chunk_index_ > 0)
            add("Order error: IHDR after the first chunk\n");
        else if (length != 13)
            add("Chunk error: IHDR of length %d, not 13\n", static_cast<int>(length));
    } else if (type_is("PLTE")) {
        check_palette();
    } else if (idat) {
        check_image_data_start();
    } else if (type_is("IEND")) {
        if (length != 0)
            add("Chunk error: IEND of length %d, not 0\n", static_cast<int>(length));
        if (!idat_seen_)
            add("Order error: no IDAT chunk\n");
        animation_.at_end();
    } else if (AnimationCheck::is_animation_chunk(type)) {
        animation_chunk_ = true;
        animation_.begin_chunk(type, length, animation_context());
    } else if (is_critical(type)) {
        if (chunk_index_ == 1 && std::memcmp(type, MARKER_TYPE.data(), 4) == 0) {
            // kavrel's work, not damage: its image data cannot be read as it stands.
            scrambled_ = true;
            add("Scrambled by kavrel; run kavrel on it to restore\n");
        } else {
            add("Chunk error: unknown critical chunk %s\n", printable_type(type).text);
        }
    }
}

AnimationContext ChunkCheck::animation_context() const
{
    return {header_valid_ ? &header_ : nullptr, idat_seen_, header_valid_ && !scrambled_};
}

void ChunkCheck::check_palette()
{
    if (palette_seen_)
        add("Order error: second PLTE\n");
    if (idat_seen_)
        add("Order error: PLTE after IDAT\n");
    if (header_valid_ && (header_.color_type == 0 || header_.color_type == 4))
        add("Chunk error: PLTE in a grayscale image\n");
    if (length_ < 3 || length_ > 768 || length_ % 3 != 0)
        add("Chunk error: PLTE of length %d, not a multiple of 3 from 3 to 768\n",
            static_cast<int>(length_));
    palette_seen_ = true;
}

void ChunkCheck::check_image_data_start()
{
    if (in_idat_run_)
        return;
    in_idat_run_ = true;
    if (idat_seen_) {
        add("Order error: IDAT chunks not consecutive\n");
        return;
    }
    idat_seen_ = true;
    if (header_valid_ && header_.color_type == 3 && !palette_seen_)
        add("Order error: no PLTE before IDAT in an indexed image\n");
    // Without a valid header the image data has no size to be checked against;
    // a scrambled file's data cannot be read until kavrel has restored it.
    if (header_valid_ && !scrambled_) {
        image_data_.start(header_, header_.width, header_.height, "Image data error: ", "IDAT");
        idat_stream_ = true;
    }
}

void ChunkCheck::add_header(const ImageHeader& header)
{
    std::uint8_t bytes[13];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(header.width >> (24 - 8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(header.height >> (24 - 8 * i));
    }
    bytes[8] = header.bit_depth;
    bytes[9] = header.color_type;
    bytes[10] = header.compression;
    bytes[11] = header.filter;
    bytes[12] = header.interlace;
    crc_ = crc_add_block(crc_, bytes);
    if (chunk_index_ == 0 && type_is("IHDR") && !stopped_)
        check_header(header);
}

void ChunkCheck::check_header(const ImageHeader& header)
{
    std::size_t before = findings_.pending();
    if (header.width == 0 || header.width > LARGEST_DIMENSION)
        add("Header error: width %u is not 1 to 2147483647\n", static_cast<unsigned>(header.width));
    if (header.height == 0 || header.height > LARGEST_DIMENSION)
        add("Header error: height %u is not 1 to 2147483647\n",
            static_cast<unsigned>(header.height));
    if (!is_color_type(header.color_type))
        add("Header error: color type %d is not 0, 2, 3, 4 or 6\n", header.color_type);
    else if (!depth_allowed(header.color_type, header.bit_depth))
        add("Header error: bit depth %d is not allowed with color type %d\n", header.bit_depth,
            header.color_type);
    if (header.compression != 0)
        add("Header error: compression method %d is not 0\n", header.compression);
    if (header.filter != 0)
        add("Header error: filter method %d is not 0\n", header.filter);
    if (header.interlace > 1)
        add("Header error: interlace method %d is not 0 or 1\n", header.interlace);
    header_valid_ = findings_.pending() == before;
    header_ = header;
}

void ChunkCheck::add_data(std::span<const std::uint8_t> bytes)
{
    crc_ = crc_add_block(crc_, bytes);
    if (stopped_)
        return;
    rules_.add_data(bytes);
    if (animation_chunk_)
        animation_.add_data(bytes);
    else if (idat_stream_ && type_is("IDAT"))
        image_data_.add(bytes);
}

void ChunkCheck::end_chunk(std::uint32_t stored_crc, bool whole)
{
    if (stopped_)
        return;
    if (!whole) {
        image_data_.settle(false);
        add("File ends inside chunk %s\n", printable_type(type_).text);
        stopped_ = true;
        return;
    }
    std::uint32_t computed = crc_finish(crc_);
    if (computed != stored_crc)
        add("CRC error in chunk %s: stored %08X, computed %08X\n", printable_type(type_).text,
            static_cast<unsigned>(stored_crc), static_cast<unsigned>(computed));
    if (const char* finding = rules_.end_chunk(computed == stored_crc))
        add(finding);
}

void ChunkCheck::print_findings()
{
    // ISA-L may not yet have failed where zlib would have, in this chunk or an
    // earlier one: zlib judges the open stream before anything is printed
    // after it, so that its findings come where a zlib-only build puts them.
    if (findings_.pending() > 0)
        image_data_.settle(false);
    findings_.print_pending();
}

int ChunkCheck::finish(bool at_end, std::uint64_t bytes_after)
{
    print_findings();
    image_data_.settle(true);
    // A walk that ends short of IEND is found as such, not by what it cut off.
    if (!type_is("IEND"))
        animation_.stop(true);
    if (!stopped_) {
        if (!at_end) {
            print_now("File ends before IEND\n");
        } else {
            if (!type_is("IEND"))
                print_now("Order error: last chunk is %s, not IEND\n", printable_type(type_).text);
            if (bytes_after > 0)
                print_now("Order error: %llu bytes after IEND\n",
                          static_cast<unsigned long long>(bytes_after));
        }
    }
    if (findings_.quiet())
        return findings_.count();
    if (findings_.count() == 0)
        std::fputs("No errors\n", stdout);
    else if (findings_.count() == 1)
        std::fputs("1 error\n", stdout);
    else
        std::printf("%d errors\n", findings_.count());
    return findings_.count();
}

// The IDAT chunks have ended; their stream, if it had not, is cut off.
void ChunkCheck::end_image_data()
{
    if (!idat_stream_)
        return;
    idat_stream_ = false;
    image_data_.end(stopped_);
}
