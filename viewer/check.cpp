#include "viewer/check.h"

#include "png/chunk_type.h"
#include "png/crc32.h"
#include "png/marker.h"
#include "viewer/adler32.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Inflated bytes per call into zlib: large enough that zlib's copy into its
// window (the last 32 KiB of every call) is a small part of the work.
constexpr std::size_t OUTPUT_SIZE = std::size_t{256} * 1024;

constexpr std::uint32_t LARGEST_DIMENSION = 0x7FFFFFFF;

// The seven passes of Adam7: where each starts and how far it steps, across
// and down. An image that is not interlaced has one pass, the first row of
// this table with steps of 1.
struct Pass {
    std::uint32_t x, y, dx, dy;
};
constexpr Pass ADAM7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass WHOLE_IMAGE = {0, 0, 1, 1};

struct PassSize {
    std::uint32_t rows;   // 0 when the pass holds no pixel
    std::uint64_t bytes;  // per row, after its filter-type byte
};

int pass_count(const ImageHeader& header)
{
    return header.interlace == 1 ? static_cast<int>(std::size(ADAM7)) : 1;
}

int channels(std::uint8_t color_type)
{
    switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;  // gray, indexed
    }
}

// How many of the positions start, start + step, ... lie below `size`.
std::uint64_t positions(std::uint32_t size, std::uint32_t start, std::uint32_t step)
{
    if (size <= start)
        return 0;
    return (std::uint64_t{size} - start + step - 1) / step;
}

PassSize pass_size(const ImageHeader& header, int pass)
{
    const Pass& p = header.interlace == 1 ? ADAM7[pass] : WHOLE_IMAGE;
    std::uint64_t width = positions(header.width, p.x, p.dx);
    std::uint64_t height = positions(header.height, p.y, p.dy);
    if (width == 0 || height == 0)
        return {0, 0};
    std::uint64_t bits = width * static_cast<std::uint64_t>(channels(header.color_type)) *
                         header.bit_depth;
    return {static_cast<std::uint32_t>(height), (bits + 7) / 8};
}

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

void ChunkCheck::InflateEnd::operator()(z_stream_s* stream) const
{
    inflateEnd(stream);
    delete stream;
}

ChunkCheck::ChunkCheck(bool quiet) : quiet_(quiet) {}
ChunkCheck::~ChunkCheck() = default;

void ChunkCheck::add(const char* text)
{
    add("%s", text);
}

template <typename... Values>
void ChunkCheck::add(const char* format, Values... values)
{
    // No chunk can make more findings than there is room for; a further one
    // would repeat what is already said.
    if (pending_count_ == pending_.size())
        return;
    // NOLINTNEXTLINE(cert-err33-c): a finding that does not fit is cut, never overrun
    std::snprintf(pending_[pending_count_].text, sizeof pending_[0].text, format, values...);
    ++pending_count_;
}

void ChunkCheck::print_now(const char* text)
{
    print_now("%s", text);
}

template <typename... Values>
void ChunkCheck::print_now(const char* format, Values... values)
{
    Finding finding;
    // NOLINTNEXTLINE(cert-err33-c): a finding that does not fit is cut, never overrun
    std::snprintf(finding.text, sizeof finding.text, format, values...);
    print_finding(finding.text);
}

void ChunkCheck::print_finding(const char* text)
{
    if (errors_ == 0)
        // NOLINTNEXTLINE(cert-err33-c): every finding fits, as a field like this one held it
        std::snprintf(first_.text, sizeof first_.text, "%s", text);
    ++errors_;
    if (!quiet_)
        std::fputs(text, stdout);
}

const char* ChunkCheck::first_finding() const
{
    return errors_ == 0 ? nullptr : first_.text;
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
    pending_count_ = 0;
    ++chunk_index_;
    if (stopped_)
        return;
    if (length < 0) {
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
    if (header_valid_ && !scrambled_)
        start_image_data();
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
    std::size_t before = pending_count_;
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
    header_valid_ = pending_count_ == before;
    header_ = header;
}

void ChunkCheck::add_data(std::span<const std::uint8_t> bytes)
{
    crc_ = crc_add_block(crc_, bytes);
    if (!type_is("IDAT") || bytes.empty())
        return;
    if (image_data_ == ImageData::inflating) {
        inflate_data(bytes);
    } else if (image_data_ == ImageData::ended) {
        add("Image data error: data after the end of the zlib stream\n");
        image_data_ = ImageData::done;
    }
}

void ChunkCheck::end_chunk(std::uint32_t stored_crc, bool whole)
{
    if (stopped_)
        return;
    if (!whole) {
        add("File ends inside chunk %s\n", printable_type(type_).text);
        stopped_ = true;
        return;
    }
    std::uint32_t computed = crc_finish(crc_);
    if (computed != stored_crc)
        add("CRC error in chunk %s: stored %08X, computed %08X\n", printable_type(type_).text,
            static_cast<unsigned>(stored_crc), static_cast<unsigned>(computed));
}

void ChunkCheck::print_findings()
{
    for (std::size_t i = 0; i < pending_count_; ++i)
        print_finding(pending_[i].text);
    pending_count_ = 0;
}

int ChunkCheck::finish(bool at_end, std::uint64_t bytes_after)
{
    print_findings();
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
    if (quiet_)
        return errors_;
    if (errors_ == 0)
        std::fputs("No errors\n", stdout);
    else if (errors_ == 1)
        std::fputs("1 error\n", stdout);
    else
        std::printf("%d errors\n", errors_);
    return errors_;
}

void ChunkCheck::start_image_data()
{
    stream_.reset(new z_stream_s{});
    output_ = std::make_unique_for_overwrite<std::uint8_t[]>(OUTPUT_SIZE);
    if (inflateInit(stream_.get()) != Z_OK) {
        add("Image data error: %s\n", zError(Z_MEM_ERROR));
        image_data_ = ImageData::done;
        return;
    }
    // The check value is computed here, at memory speed, and compared below.
    inflateValidate(stream_.get(), 0);
    adler_ = ADLER_START;
    image_data_ = ImageData::inflating;
}

// The IDAT chunks have ended while the zlib stream had not.
void ChunkCheck::end_image_data()
{
    if (image_data_ == ImageData::inflating && !stopped_)
        print_now("Image data error: the IDAT chunks end inside the zlib stream\n");
    if (image_data_ == ImageData::inflating)
        image_data_ = ImageData::done;
}

void ChunkCheck::inflate_data(std::span<const std::uint8_t> bytes)
{
    z_stream_s& stream = *stream_;
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        stream.next_out = output_.get();
        stream.avail_out = static_cast<uInt>(OUTPUT_SIZE);
        int result = inflate(&stream, Z_NO_FLUSH);
        take_rows(output_.get(), OUTPUT_SIZE - stream.avail_out);
        if (image_data_ != ImageData::inflating)
            return;
        if (result == Z_STREAM_END) {
            // The stream's check value: the four bytes just before where inflate stopped.
            auto used = static_cast<std::size_t>(stream.next_in - bytes.data());
            std::uint32_t stored = last_input_;
            for (std::size_t i = used - std::min<std::size_t>(used, 4); i < used; ++i)
                stored = stored << 8 | bytes[i];
            if (!image_complete())
                add("Image data error: the zlib stream ends before the image is complete\n");
            if (stored != adler_)
                add("Image data error: Adler-32 stored %08X, computed %08X\n",
                    static_cast<unsigned>(stored), static_cast<unsigned>(adler_));
            image_data_ = ImageData::ended;
            if (stream.avail_in > 0) {
                add("Image data error: data after the end of the zlib stream\n");
                image_data_ = ImageData::done;
            }
            return;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            add("Image data error: %s\n", stream.msg != nullptr ? stream.msg : zError(result));
            image_data_ = ImageData::done;
            return;
        }
        // Everything given is used and nothing more is waiting to come out.
        if (result == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0))
            break;
    }
    for (std::size_t i = bytes.size() - std::min<std::size_t>(bytes.size(), 4); i < bytes.size(); ++i)
        last_input_ = last_input_ << 8 | bytes[i];
}

// Walks the inflated bytes through the rows of the image: the first byte of
// each row is its filter type, the rest is passed over.
void ChunkCheck::take_rows(const std::uint8_t* bytes, std::size_t size)
{
    adler_ = adler_add_block(adler_, std::span(bytes, size));
    std::size_t at = 0;
    while (at < size) {
        if (row_left_ > 0) {
            std::uint64_t step = std::min<std::uint64_t>(row_left_, size - at);
            at += static_cast<std::size_t>(step);
            row_left_ -= step;
            continue;
        }
        if (!begin_next_row()) {
            add("Image data error: more data than the image holds\n");
            image_data_ = ImageData::done;
            return;
        }
        std::uint8_t filter = bytes[at++];
        if (filter > 4 && !filter_error_seen_) {
            filter_error_seen_ = true;
            if (header_.interlace == 1)
                add("Image data error: filter type %d in row %u of %u of pass %d\n", filter,
                    static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_),
                    pass_ + 1);
            else
                add("Image data error: filter type %d in row %u of %u\n", filter,
                    static_cast<unsigned>(row_number_), static_cast<unsigned>(pass_rows_));
        }
        row_left_ = row_size_;
    }
}

bool ChunkCheck::begin_next_row()
{
    while (rows_left_ == 0) {
        if (pass_ + 1 >= pass_count(header_))
            return false;
        ++pass_;
        PassSize size = pass_size(header_, pass_);
        pass_rows_ = size.rows;
        rows_left_ = size.rows;
        row_size_ = size.bytes;
        row_number_ = 0;
    }
    --rows_left_;
    ++row_number_;
    return true;
}

bool ChunkCheck::image_complete() const
{
    if (row_left_ > 0 || rows_left_ > 0)
        return false;
    for (int pass = pass_ + 1; pass < pass_count(header_); ++pass) {
        if (pass_size(header_, pass).rows > 0)
            return false;
    }
    return true;
}
