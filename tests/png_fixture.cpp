/*
 * Builds PNG and animated PNG files as byte strings, and takes such strings apart again. Chunks
 * are joined by hand from a length, type, data and CRC, with zlib giving the CRCs and the streams;
 * whole images are written and read by libpng through callbacks over strings in memory. The
 * animation code joins the two: it has libpng write one image per frame, pulls out the image data
 * with parse_chunks, and wraps it again in chunks of its own. Content that looks random comes from
 * seeded generators, so the same arguments give the same pixels and padding on each run.
 */
#include "tests/png_fixture.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

// The CRC runs over the type and then the data, carrying the first result into the second call;
// the length field is not covered. Empty data must still have a non-null pointer, because crc32
// answers a null buffer with its initial value and the type's part would be lost.
std::uint32_t chunk_crc(std::string_view type, std::string_view data)
{
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(crc);
}

// Derives the length and CRC from the data, so the chunk is consistent; chunk_with is the way to
// make one that is not.
std::string chunk(std::string_view type, std::string_view data)
{
    return chunk_with(static_cast<std::uint32_t>(data.size()), type, data, chunk_crc(type, data));
}

// Writes length and CRC exactly as given, without comparing them with the data, so a caller can
// state a wrong one. The result is 12 bytes longer than the data.
std::string chunk_with(std::uint32_t length, std::string_view type, std::string_view data,
                       std::uint32_t crc)
{
    return be32(length) + std::string(type) + std::string(data) + be32(crc);
}

// Gives the 13 bytes of an IHDR: two four-byte sizes, then five single bytes in the order the
// format fixes. No value is checked, so headers that the format forbids can be made too.
std::string ihdr_data(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                      std::uint8_t color_type, std::uint8_t compression, std::uint8_t filter,
                      std::uint8_t interlace)
{
    std::string data = be32(width) + be32(height);
    for (std::uint8_t field : {bit_depth, color_type, compression, filter, interlace})
        data += static_cast<char>(field);
    return data;
}

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on any platform.
// Only the low byte of each number is kept.
std::string random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::string compressed(std::string_view rows, int level)
{
    // Goes in as the room available, the worst case for this input, and comes back as the length
    // really used, to which the string is then cut.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                  level) != Z_OK)
        throw std::runtime_error("zlib could not compress the rows");
    out.resize(size);
    return out;
}

// Makes one zlib stream whose segments alternate between stored and compressed. With 10 bytes and
// a segment of 4, the turns take 4, 4 and 2 bytes at level 0, the default level and level 0. The
// segment must be at least 1, since it is the loop's step.
std::string compressed_in_turns(std::string_view rows, std::size_t segment)
{
    z_stream z{};
    if (deflateInit(&z, 0) != Z_OK)
        throw std::runtime_error("zlib could not start compressing");
    std::string stream;
    std::string buffer(std::size_t{1} << 20, '\0');
    // The test for at == 0 lets empty rows through once, so that they still give a complete,
    // finished stream.
    for (std::size_t at = 0, turn = 0; at < rows.size() || at == 0; at += segment, ++turn) {
        // The level is changed before the turn's input is set. The sync flush of the turn before
        // has already written out all earlier input, so the new level applies to exactly this
        // segment.
        deflateParams(&z, turn % 2 == 0 ? 0 : Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data() + at));
        z.avail_in = static_cast<uInt>(std::min(segment, rows.size() - at));
        // Only the last segment finishes the stream; the others end on a byte boundary with their
        // output complete, and the stream stays open.
        const int flush = at + segment >= rows.size() ? Z_FINISH : Z_SYNC_FLUSH;
        int result = Z_OK;
        // A full buffer may mean that more output is waiting, so deflate is called again even with
        // no input left. When finishing, only Z_STREAM_END proves that the trailing checksum is
        // out.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&z, flush);
            stream.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_in > 0 || z.avail_out == 0 ||
                 (flush == Z_FINISH && result != Z_STREAM_END));
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&z);
    return stream;
}

// Builds a profile whose size field and tag offsets agree with its real length. With 2 tags and 10
// bytes of padding, the tags' data begins at 128 + 4 + 24 = 156, the tags point to 156 and 160,
// and the size is 156 + 8 + 10 = 174. The color space must be four characters long, or everything
// after it shifts.
std::string icc_profile(std::string_view color_space, std::uint32_t tags, std::size_t padding,
                        unsigned seed)
{
    // The header, the tag count and the table; the tags' data after them.
    const std::size_t tag_count = tags;
    const std::size_t tags_data = 128 + 4 + 12 * tag_count;
    const std::size_t size = tags_data + 4 * tag_count + padding;
    std::string profile = be32(static_cast<std::uint32_t>(size));
    // The explicit length of 4 keeps the zero bytes, at which a plain literal would end.
    profile += std::string(4, '\0') + std::string("\x04\x30\0\0", 4) + "mntr";
    profile += std::string(color_space) + "XYZ " + std::string(12, '\0') + "acsp";
    profile += std::string(24, '\0');                        // platform, flags, device, attributes
    profile += be32(0);                                      // rendering intent: perceptual
    profile += be32(0xF6D6) + be32(0x10000) + be32(0xD32D);  // D50
    profile += std::string(48, '\0');                        // creator, identifier, reserved
    profile += be32(tags);
    for (std::uint32_t i = 0; i < tags; ++i) {
        char signature[5];
        // The remainder keeps the signature at four characters; from the 1001st tag on, signatures
        // repeat.
        std::snprintf(signature, sizeof signature, "t%03u", static_cast<unsigned>(i % 1000));
        profile += std::string(signature, 4) +
                   be32(static_cast<std::uint32_t>(tags_data + std::size_t{4} * i)) + be32(4);
    }
    return profile + random_bytes(4 * tag_count + padding, seed);
}

// Returns whatever could be inflated and reports no failure. The loop ends at the first result
// other than Z_OK: the stream's end, damaged data, or Z_BUF_ERROR once a cut stream has no more
// input to give.
std::string inflated(std::string_view stream)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw std::runtime_error("zlib could not start inflating");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string rows;
    char buffer[4096];
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        rows.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rows;
}

namespace {

// Samples per pixel, from which write_png works out the length of a row.
int channels_of(int color_type)
{
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette
    }
}

void append_to_string(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// Given a null flush callback, libpng would use its own, which takes the I/O pointer for a FILE;
// here it is a string.
void flush_nothing(png_structp) {}

// A read position in bytes it does not own: the string must outlive the libpng reading that uses
// it.
struct Reader {
    const std::string* bytes;
    std::size_t offset;
};

// png_error does not return, so the copy below it runs only when all the bytes asked for are
// there. A file that is cut short thus ends in the error callback of whichever function is
// reading.
void read_from_string(png_structp png, png_bytep data, png_size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (reader->offset + length > reader->bytes->size())
        png_error(png, "read past the end of the file");
    std::memcpy(data, reader->bytes->data() + reader->offset, length);
    reader->offset += length;
}

// An error callback must not return to libpng. The message is stored first, then control jumps to
// the setjmp in decode_png.
void record_error(png_structp png, png_const_charp message)
{
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Serves as the warning callback of read_with_libpng: it notes the message and returns, so the
// reading goes on.
void record_complaint(png_structp png, png_const_charp message)
{
    static_cast<LibpngReading*>(png_get_error_ptr(png))->complaints.emplace_back(message);
}

// Notes the fatal message like the others, so after a refusal it is the last complaint in the
// list, and then jumps to the setjmp in read_with_libpng.
void record_refusal(png_structp png, png_const_charp message)
{
    record_complaint(png, message);
    png_longjmp(png, 1);
}

// Reads from `reader`, as strictly as libpng can about CRCs and with its
// limits on sizes, which are not rules of the format, lifted.
void read_strictly(png_structp png, Reader* reader)
{
    png_set_read_fn(png, reader, read_from_string);
    // The second action is for ancillary chunks, where libpng by default only warns of a bad CRC
    // and drops the chunk.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    // For both of these limits, 0 means no limit.
    png_set_chunk_cache_max(png, 0);
    png_set_chunk_malloc_max(png, 0);
}

}  // namespace

std::string write_png(const ImageSpec& wanted)
{
    // Bits are rounded up to whole bytes: 5 gray pixels of 1 bit give (5 + 7) / 8 = 1 byte.
    std::size_t row_bytes = (static_cast<std::size_t>(wanted.width) *
                                 channels_of(wanted.color_type) * wanted.bit_depth +
                             7) /
                            8;
    std::vector<std::vector<png_byte>> rows(wanted.height, std::vector<png_byte>(row_bytes));
    std::mt19937 random(wanted.seed);
    // Smooth rows are a gradient with noise of 0 to 3, which compresses well; the others are pure
    // noise, which hardly compresses and so gives much more image data.
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < row_bytes; ++x)
            rows[y][x] = static_cast<png_byte>(wanted.smooth ? x + 2 * y + random() % 4 : random());
    }
    std::vector<png_bytep> row_pointers;
    row_pointers.reserve(rows.size());
    for (auto& row : rows)
        row_pointers.push_back(row.data());

    // Before setjmp: a longjmp out of libpng must not skip a destructor.
    std::vector<png_color> palette(256);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                      static_cast<png_byte>(i * 7)};

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The null callbacks above leave libpng's default error handler in place, which jumps back
    // here; the jump is turned into an exception only after libpng's structures are freed.
    if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors by longjmp
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the image");
    }
    png_set_write_fn(png, &out, append_to_string, flush_nothing);
    // libpng writes an IDAT chunk each time this buffer fills, so its size sets the size of the
    // chunks.
    png_set_compression_buffer_size(png, wanted.idat_size);
    png_set_IHDR(png, info, wanted.width, wanted.height, wanted.bit_depth, wanted.color_type,
                 wanted.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (wanted.color_type == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), 1 << wanted.bit_depth);
    png_text text{};
    char key[] = "Comment";
    char value[] = "made by the tests";
    if (wanted.with_text) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = key;
        text.text = value;
        png_set_text(png, info, &text, 1);
    }
    // libpng keeps these pointers without copying the pixels, so the rows must stay alive until
    // png_write_png is done.
    png_set_rows(png, info, row_pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Decodes with no tolerance: a bad CRC or a benign fault fails the whole image. On failure the
// error holds libpng's message and the pixels are empty; on success they are the rows one after
// another, packed as in the file's bit depth.
DecodedPng decode_png(const std::string& bytes)
{
    DecodedPng result;
    Reader reader{&bytes, 0};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &result.error, record_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors by longjmp
        png_destroy_read_struct(&png, &info, nullptr);
        result.ok = false;
        result.pixels.clear();
        return result;
    }
    read_strictly(png, &reader);
    png_set_benign_errors(png, 0);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0, compression = 0, filter = 0;
    png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, &compression,
                 &filter);
    result.width = width;
    result.height = height;
    result.bit_depth = bit_depth;
    result.color_type = color_type;
    result.interlace = interlace;
    result.compression = compression;
    result.filter = filter;
    png_bytepp rows = png_get_rows(png, info);
    std::size_t row_bytes = png_get_rowbytes(png, info);
    // The rows belong to libpng and go away with the structures below, so they are copied first.
    for (png_uint_32 y = 0; y < height; ++y)
        result.pixels.insert(result.pixels.end(), rows[y], rows[y] + row_bytes);
    png_destroy_read_struct(&png, &info, nullptr);
    result.ok = true;
    return result;
}

// Finds out whether libpng refuses the file and what it complains of along the way; the pixels are
// decoded only to make it read everything, and are then dropped.
LibpngReading read_with_libpng(const std::string& bytes)
{
    LibpngReading result;
    Reader reader{&bytes, 0};
    // Before setjmp: a longjmp out of libpng must not skip a destructor.
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &result, record_refusal, record_complaint);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors by longjmp
        png_destroy_read_struct(&png, &info, nullptr);
        result.refused = true;
        return result;
    }
    read_strictly(png, &reader);
    // Benign faults come to the warning callback, and the reading goes on.
    png_set_benign_errors(png, 1);
    png_read_info(png, info);
    // Must come before png_read_update_info, which settles how rows are delivered, so that
    // png_read_image can make all the passes of an interlaced image.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    std::size_t row_bytes = png_get_rowbytes(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    pixels.resize(row_bytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels.data() + y * row_bytes;
    png_read_image(png, rows.data());
    // Reads on to IEND, so that faults in chunks after the image data are reported as well.
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

// Splits a file into chunks without checking the signature, the order or the types. A chunk with a
// wrong CRC is kept and marked; a chunk that runs past the end stops the parsing silently, and the
// chunks before it are returned.
std::vector<ParsedChunk> parse_chunks(const std::string& png)
{
    std::vector<ParsedChunk> chunks;
    std::size_t offset = PNG_SIGNATURE_BYTES.size();
    while (offset + 12 <= png.size()) {
        std::uint32_t length = be32_at(png, offset);
        // The loop condition guarantees that this subtraction cannot go below zero. With 60 bytes
        // and an offset of 33, at most 60 - 33 - 12 = 15 bytes of data fit, so a length of 20
        // stops here.
        if (length > png.size() - offset - 12)
            break;
        ParsedChunk parsed;
        parsed.length = length;
        parsed.type = png.substr(offset + 4, 4);
        parsed.data = png.substr(offset + 8, length);
        parsed.stored_crc = be32_at(png, offset + 8 + length);
        parsed.crc_ok = parsed.stored_crc == chunk_crc(parsed.type, parsed.data);
        chunks.push_back(parsed);
        offset += 12 + length;
    }
    return chunks;
}

// Gives 26 bytes: five four-byte numbers, the delay in four, and one byte each for dispose and
// blend. frames_as_images relies on this size and on width and height starting at byte 4.
std::string fctl_data(std::uint32_t sequence, const FrameSpec& frame)
{
    std::string data =
        be32(sequence) + be32(frame.width) + be32(frame.height) + be32(frame.x) + be32(frame.y);
    data += std::string("\0\1\0\1", 4);  // a delay of 1/1 s
    data += static_cast<char>(frame.dispose);
    data += static_cast<char>(frame.blend);
    return data;
}

namespace {

// Joins the IDAT chunks because one zlib stream runs across them all; a single chunk's data need
// not make sense alone.
std::string image_data_of(const std::string& png)
{
    std::string data;
    for (const ParsedChunk& parsed : parse_chunks(png)) {
        if (parsed.type == "IDAT")
            data += parsed.data;
    }
    return data;
}

std::string frame_control(std::uint32_t sequence, const FrameSpec& frame)
{
    return chunk("fcTL", fctl_data(sequence, frame));
}

}  // namespace

// Writes the canvas as the default image and each further frame as fdAT chunks cut from an image
// of its own. Of the canvas's other chunks only PLTE and tRNS are carried over, so its text is
// left out. Frame sizes and offsets are not checked against the canvas.
std::string write_animation(const AnimationLayout& wanted)
{
    std::string canvas_png = write_png(wanted.canvas);
    std::string result = PNG_SIGNATURE_BYTES;
    const std::vector<ParsedChunk> canvas_chunks = parse_chunks(canvas_png);
    result += chunk("IHDR", canvas_chunks.at(0).data);
    // The second number is the count of plays, where 0 means without end.
    result += chunk("acTL", be32(static_cast<std::uint32_t>(wanted.frames.size())) + be32(0));
    for (const ParsedChunk& parsed : canvas_chunks) {
        if (parsed.type == "PLTE" || parsed.type == "tRNS")
            result += chunk(parsed.type, parsed.data);
    }
    // One counter serves fcTL and fdAT together, as the format demands. If the default image is a
    // frame and a second frame has 250 bytes in pieces of 100, the fcTL chunks get 0 and 1 and the
    // fdAT chunks 2, 3 and 4.
    std::uint32_t sequence = 0;
    std::size_t first_in_fdat = 0;
    if (wanted.default_image_is_frame) {
        result += frame_control(sequence++, wanted.frames.at(0));
        first_in_fdat = 1;
    }
    result += chunk("IDAT", image_data_of(canvas_png));
    for (std::size_t i = first_in_fdat; i < wanted.frames.size(); ++i) {
        ImageSpec frame = wanted.canvas;
        frame.width = wanted.frames[i].width;
        frame.height = wanted.frames[i].height;
        // Gives each frame pixels that differ from the canvas and from the other frames.
        frame.seed = wanted.canvas.seed + static_cast<unsigned>(i) + 1;
        frame.with_text = false;
        const std::string data = image_data_of(write_png(frame));
        result += frame_control(sequence++, wanted.frames[i]);
        // An fdAT size of 0 puts the frame's whole stream into one chunk.
        const std::size_t piece = wanted.fdat_size == 0 ? data.size() : wanted.fdat_size;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            result += chunk("fdAT", be32(sequence++) + data.substr(at, piece));
            // The extra chunk holds a sequence number and no image data, and sits right after the
            // first piece, inside the frame's stream.
            if (wanted.empty_fdat && at == 0)
                result += chunk("fdAT", be32(sequence++));
        }
    }
    return result + chunk("IEND", "");
}

// Turns each frame into a PNG of its own that an ordinary decoder can read. The frames are raw:
// offsets, dispose and blend are not applied, and sequence numbers are not checked.
std::vector<std::string> frames_as_images(const std::string& animation)
{
    std::string header;
    std::string palette;
    std::vector<std::pair<std::string, std::string>> frames;  // IHDR data, image data
    bool in_default_frame = false;
    for (const ParsedChunk& parsed : parse_chunks(animation)) {
        if (parsed.type == "IHDR") {
            header = parsed.data;
        } else if (parsed.type == "PLTE" || parsed.type == "tRNS") {
            palette += chunk(parsed.type, parsed.data);
        } else if (parsed.type == "fcTL" && parsed.data.size() == 26) {
            // Takes width and height from the fcTL, bytes 4 to 11, and the remaining five bytes
            // from the IHDR, which must therefore come earlier in the file.
            frames.emplace_back(parsed.data.substr(4, 8) + header.substr(8), "");
            in_default_frame = false;
        } else if (parsed.type == "IDAT") {
            // The default image is a frame only if an fcTL came before it; with no frame begun
            // yet, its IDAT data is left out.
            in_default_frame = in_default_frame || frames.size() == 1;
            if (in_default_frame)
                frames.back().second += parsed.data;
        } else if (parsed.type == "fdAT" && !frames.empty() && parsed.data.size() >= 4) {
            frames.back().second += parsed.data.substr(4);
        }
    }
    std::vector<std::string> images;
    images.reserve(frames.size());
    for (const auto& [frame_header, data] : frames) {
        std::string image = PNG_SIGNATURE_BYTES;
        image += chunk("IHDR", frame_header);
        image += palette;
        image += chunk("IDAT", data);
        image += chunk("IEND", "");
        images.push_back(std::move(image));
    }
    return images;
}

std::string png_of(const std::vector<std::string>& chunks)
{
    std::string png = PNG_SIGNATURE_BYTES;
    for (const std::string& c : chunks)
        png += c;
    return png;
}

// Makes every zlib stream declare the largest window, 32 KiB, and leaves the compressed data
// alone, since a larger window than needed decodes to the same bytes. The chunks are built anew,
// so each comes out with a correct CRC.
std::string with_full_window(const std::string& png)
{
    std::vector<std::string> chunks;
    std::string previous;
    for (const ParsedChunk& parsed : parse_chunks(png)) {
        std::string data = parsed.data;
        // A stream begins in the first IDAT of a run, and in the first fdAT
        // after an fcTL, after its sequence number.
        std::size_t at = parsed.type == "fdAT" ? 4 : 0;
        bool first = (parsed.type == "IDAT" && previous != "IDAT") ||
                     (parsed.type == "fdAT" && previous == "fcTL");
        if (first && data.size() >= at + 2) {
            // Keeps the level and dictionary bits and clears the five check bits, which must make
            // the two header bytes a multiple of 31. For flags of 0x80, 0x7880 leaves 3, so 28 is
            // added and the byte becomes 0x9C. The outer remainder adds 0 when nothing is missing.
            auto flags = static_cast<unsigned>(static_cast<std::uint8_t>(data[at + 1]) & 0xE0);
            data[at] = '\x78';
            data[at + 1] = static_cast<char>(flags + (31 - (0x78 * 256 + flags) % 31) % 31);
        }
        chunks.push_back(chunk(parsed.type, data));
        previous = parsed.type;
    }
    return png_of(chunks);
}
