/*
 * Checks a PNG chunk by chunk as a walker feeds it in. Each chunk opens with begin_chunk, which
 * judges its place and length, passes its data through add_header or add_data, and closes with
 * end_chunk, which compares the CRC; finish then ends the walk and returns the number of findings.
 * Data goes to the ancillary rules and, by chunk type, to the animation check or the image data
 * check. The flags for a valid header, a palette, IDAT and scrambling carry over between chunks,
 * so chunks must come in file order. Once stopped_ is set, later chunks are no longer judged.
 */
#include "viewer/file_check.h"

#include "png/chunk_type.h"
#include "png/crc32.h"
#include "png/marker.h"
#include "png/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t LARGEST_DIMENSION = 0x7FFFFFFF;
// The most entries a palette has, three bytes each.
constexpr std::int32_t LARGEST_PALETTE = 256;

// The bit depths each colour type allows; none for a colour type PNG does not have.
bool depth_allowed(std::uint8_t color_type, std::uint8_t depth)
{
    switch (color_type) {
    case COLOR_TYPE_GRAY:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case COLOR_TYPE_INDEXED: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case COLOR_TYPE_RGB:
    case COLOR_TYPE_GRAY_ALPHA:
    case COLOR_TYPE_RGB_ALPHA: return depth == 8 || depth == 16;
    default: return false;
    }
}

bool is_color_type(std::uint8_t color_type)
{
    return color_type == COLOR_TYPE_GRAY || color_type == COLOR_TYPE_RGB ||
           color_type == COLOR_TYPE_INDEXED || color_type == COLOR_TYPE_GRAY_ALPHA ||
           color_type == COLOR_TYPE_RGB_ALPHA;
}

// Plain ASCII ranges, so the answer does not depend on the locale, and a byte above 127 is no
// letter whether char is signed or not.
bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

FileCheck::FileCheck(ReportOutput& output, const InflaterChoice& choice, bool quiet)
    : findings_(output, quiet), image_data_(findings_, choice), animation_(findings_, image_data_)
{
}

void FileCheck::begin_chunk(const char (&type)[5], std::int32_t length)
{
    bool idat = type_is(type, IDAT_NAME);
    // The first chunk of another type closes the image data stream. This comes before chunk_index_
    // moves on and before the test of stopped_.
    if (in_idat_run_ && !idat)
        end_image_data();
    // This can only clear the flag. check_image_data_start sets it, and tells the first IDAT of a
    // run by finding it still false.
    in_idat_run_ = in_idat_run_ && idat;

    std::memcpy(type_, type, sizeof type_);
    length_ = length;
    // A PNG CRC covers the type and the data but not the length, so it starts with the four type
    // bytes.
    crc_ = crc_add_block(crc_start(), type_bytes(type));
    findings_.drop_pending();
    ++chunk_index_;
    findings_.begin_chunk(chunk_index_);
    animation_chunk_ = false;
    crc_matched_ = false;
    if (stopped_)
        return;
    ancillary_.begin_chunk(type, length, header_valid_ ? &header_ : nullptr);
    // A length of 2^31 or more arrives as a negative number; the cast shows it as stored, so -1
    // prints as 4294967295. With such a length the next chunk cannot be found, hence the stop.
    if (length < 0) {
        add("Chunk error: length %u of chunk %s is over 2147483647\n",
            static_cast<unsigned>(length), printable_type(type).text);
        stopped_ = true;
        return;
    }
    // Only the tests by type are skipped here: the walk goes on, and the chunk's CRC is still
    // compared.
    if (!std::all_of(type, type + CHUNK_TYPE_SIZE, is_letter)) {
        add("Chunk error: type %s is not four letters\n", printable_type(type).text);
        return;
    }
    if (chunk_index_ == 0 && !type_is(type, IHDR_NAME))
        add("Order error: first chunk is %s, not IHDR\n", printable_type(type).text);

    if (type_is(type, IHDR_NAME)) {
        if (chunk_index_ > 0)
            add("Order error: IHDR after the first chunk\n");
        else if (static_cast<std::size_t>(length) != HEADER_DATA_SIZE)
            add("Chunk error: IHDR of length %d, not 13\n", static_cast<int>(length));
    } else if (type_is(type, PLTE_NAME)) {
        check_palette();
    } else if (idat) {
        check_image_data_start();
    } else if (type_is(type, IEND_NAME)) {
        if (length != 0)
            add("Chunk error: IEND of length %d, not 0\n", static_cast<int>(length));
        if (!idat_seen_)
            add("Order error: no IDAT chunk\n");
        animation_.at_end();
    } else if (AnimationCheck::is_animation_chunk(type)) {
        animation_chunk_ = true;
        animation_.begin_chunk(type, length, animation_context());
    } else if (is_critical(type)) {
        // The marker counts only as the second chunk, straight after the first. There it sets
        // scrambled_ before any IDAT is met, which keeps the image data from being read; anywhere
        // else it is an unknown critical chunk.
        if (chunk_index_ == 1 && type_is(type, MARKER_NAME)) {
            // kavrel's work, not damage: its image data cannot be read as it stands.
            scrambled_ = true;
            add("Scrambled by kavrel; run kavrel on it to restore\n");
        } else {
            add("Chunk error: unknown critical chunk %s\n", printable_type(type).text);
        }
    }
}

AnimationContext FileCheck::animation_context() const
{
    return {header_valid_ ? &header_ : nullptr, idat_seen_, header_valid_ && !scrambled_,
            palette_entries_};
}

void FileCheck::check_palette()
{
    if (palette_seen_)
        add("Order error: second PLTE\n");
    if (idat_seen_)
        add("Order error: PLTE after IDAT\n");
    if (header_valid_ && is_grayscale(header_.color_type))
        add("Chunk error: PLTE in a grayscale image\n");
    // A length of 768 gives 256 entries, while 10 or 771 is refused. Only a first PLTE standing
    // before IDAT sets palette_entries_, so a later one cannot change the count that image data is
    // checked against.
    bool readable = length_ >= 3 && length_ <= 3 * LARGEST_PALETTE && length_ % 3 == 0;
    if (!readable)
        add("Chunk error: PLTE of length %d, not a multiple of 3 from 3 to 768\n",
            static_cast<int>(length_));
    else if (!palette_seen_ && !idat_seen_)
        palette_entries_ = static_cast<std::uint32_t>(length_ / 3);
    // Set even when the length was wrong, so that an indexed image is not also reported as having
    // no PLTE.
    palette_seen_ = true;
}

void FileCheck::check_image_data_start()
{
    // Later IDAT chunks of the same run continue the stream already started.
    if (in_idat_run_)
        return;
    in_idat_run_ = true;
    // A second run is reported once, at its first chunk, and starts no stream, so its bytes do not
    // reach image_data_.
    if (idat_seen_) {
        add("Order error: IDAT chunks not consecutive\n");
        return;
    }
    idat_seen_ = true;
    if (header_valid_ && header_.color_type == COLOR_TYPE_INDEXED && !palette_seen_)
        add("Order error: no PLTE before IDAT in an indexed image\n");
    // Without a valid header the image data has no size to be checked against;
    // a scrambled file's data cannot be read until kavrel has restored it.
    if (header_valid_ && !scrambled_) {
        image_data_.start({header_, palette_entries_}, "Image data error: ", "IDAT");
        idat_stream_ = true;
    }
}

void FileCheck::add_header(const ImageHeader& header)
{
    // The header comes as parsed fields, so its 13 bytes are rebuilt in file order for the CRC.
    // They must not come through add_data as well, or the CRC would count them twice.
    std::uint8_t bytes[HEADER_DATA_SIZE];
    put_u32_be_at(bytes, header.width);
    put_u32_be_at(bytes + 4, header.height);
    bytes[8] = header.bit_depth;
    bytes[9] = header.color_type;
    bytes[10] = header.compression;
    bytes[11] = header.filter;
    bytes[12] = header.interlace;
    crc_ = crc_add_block(crc_, bytes);
    // An IHDR further on only adds to its CRC; it cannot replace the header that the rest of the
    // file is judged by.
    if (chunk_index_ == 0 && type_is(type_, IHDR_NAME) && !stopped_)
        check_header(header);
}

void FileCheck::check_header(const ImageHeader& header)
{
    // The header is valid when the tests below leave this count unchanged.
    std::size_t before = findings_.pending();
    if (header.width == 0 || header.width > LARGEST_DIMENSION)
        add("Header error: width %u is not 1 to 2147483647\n", static_cast<unsigned>(header.width));
    if (header.height == 0 || header.height > LARGEST_DIMENSION)
        add("Header error: height %u is not 1 to 2147483647\n",
            static_cast<unsigned>(header.height));
    // The depth is judged only for a known colour type: type 5 gives one finding, about the type,
    // while type 3 with depth 16 gives one about the depth.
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
    // Kept even when invalid, so header_valid_ must be tested before header_ is used.
    header_ = header;
}

void FileCheck::add_data(std::span<const std::uint8_t> bytes)
{
    // May be called many times for a chunk, as the CRC carries on from piece to piece.
    crc_ = crc_add_block(crc_, bytes);
    if (stopped_)
        return;
    ancillary_.add_data(bytes);
    if (animation_chunk_)
        animation_.add_data(bytes);
    else if (idat_stream_ && type_is(type_, IDAT_NAME))
        image_data_.add(bytes);
}

void FileCheck::end_chunk(std::uint32_t stored_crc, bool whole)
{
    if (stopped_)
        return;
    if (image_data_.open())
        image_data_.end_chunk();
    // A chunk that is cut short has no whole CRC to compare, so the check stops before stored_crc
    // is looked at.
    if (!whole) {
        add("File ends inside chunk %s\n", printable_type(type_).text);
        stopped_ = true;
        return;
    }
    // A CRC mismatch is added ahead of the ancillary rules' finding, and those rules are told of
    // it.
    std::uint32_t computed = crc_finish(crc_);
    crc_matched_ = computed == stored_crc;
    if (computed != stored_crc)
        add("CRC error in chunk %s: stored %08X, computed %08X\n", printable_type(type_).text,
            static_cast<unsigned>(stored_crc), static_cast<unsigned>(computed));
    if (const char* finding = ancillary_.end_chunk(computed == stored_crc))
        add(finding);
}

int FileCheck::finish(bool at_end, std::uint64_t bytes_after)
{
    print_findings();
    // A walk that ends short of IEND is found as such, not by what it cut off.
    if (!at_end) {
        // At IEND, begin_chunk has already closed the run; a walk that ends early may leave the
        // stream open, and it is ended here as cut off.
        if (in_idat_run_ && idat_stream_) {
            idat_stream_ = false;
            image_data_.end(true);
        }
        animation_.stop(true);
    }
    ReportOutput& output = findings_.output();
    // A stopped check has already reported why, so the early end is not reported a second time.
    if (!stopped_) {
        if (!at_end)
            findings_.print_now("File ends before IEND\n");
        else if (bytes_after > 0)
            findings_.print_now("Order error: %llu bytes after IEND\n",
                                static_cast<unsigned long long>(bytes_after));
    }
    if (findings_.quiet())
        return findings_.count();
    if (findings_.count() == 0)
        output.print("No errors\n");
    else if (findings_.count() == 1)
        output.print("1 error\n");
    else
        output.print_format("%d errors\n", findings_.count());
    return findings_.count();
}

// The IDAT chunks have ended; their stream, if it had not, is cut off.
void FileCheck::end_image_data()
{
    // No stream is open when the header was invalid, the file is scrambled, or this is a later run
    // of IDAT chunks.
    if (!idat_stream_)
        return;
    // Cleared so that finish does not end the same stream again.
    idat_stream_ = false;
    image_data_.end(stopped_);
}
