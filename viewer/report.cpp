#include "viewer/report.h"

#include "common/file.h"
#include "png/chunk_type.h"
#include "png/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

// Skips over chunk data of up to 2^31 - 1 bytes from any position in a file.
static_assert(sizeof(off_t) >= 8, "chunk data is skipped with 64-bit file offsets");

namespace {

// What read_u32_be gives when no byte is left: the CRC shown for a chunk
// whose CRC is never reached.
constexpr std::uint32_t CRC_NOT_READ = 0xFEFEFEFF;

// A read error counts as the end of input, so that a failing device ends the
// report instead of being read again and again.
bool input_ended(std::FILE* input)
{
    return std::feof(input) != 0 || std::ferror(input) != 0;
}

// Compares a type read from the file with an upper-case name, ignoring the
// case of the ASCII letters only.
bool is_type(const char (&type)[5], std::string_view name)
{
    for (std::size_t i = 0; i < 4; ++i) {
        char c = type[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != name[i])
            return false;
    }
    return true;
}

std::uint8_t read_byte(std::FILE* input)
{
    // End of input (-1) keeps its low 8 bits: 255.
    return static_cast<std::uint8_t>(std::getc(input));
}

// Passes over `length` bytes of chunk data. A pipe cannot seek, so there the
// data is read and dropped; the position reached is the same.
void skip_data(std::FILE* input, std::int32_t length)
{
    if (fseeko(input, static_cast<off_t>(length), SEEK_CUR) == 0)
        return;
    char buffer[65536];
    auto left = static_cast<std::size_t>(length);
    while (left > 0) {
        std::size_t wanted = std::min(left, sizeof buffer);
        std::size_t got = std::fread(buffer, 1, wanted, input);
        if (got < wanted)
            return;
        left -= got;
    }
}

void print_listing_line(const char (&type)[5], std::int32_t length, std::uint32_t crc)
{
    std::printf("Chunk %s    len=%6d       crc=%08X\n", printable_type(type).text,
                static_cast<int>(length), static_cast<unsigned>(crc));
}

// Opens the named file for binary reading. The open does not wait for a
// writer of a FIFO (one without a writer then reads as empty), and a
// directory, which cannot be read as a file, counts as not openable.
File open_input(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    File input(fdopen(fd, "rb"));
    if (!input)
        close(fd);
    return input;
}

}  // namespace

ImageHeader show_header(std::FILE* input)
{
    ImageHeader header;
    header.width = static_cast<std::uint32_t>(read_u32_be(input));
    header.height = static_cast<std::uint32_t>(read_u32_be(input));
    header.bit_depth = read_byte(input);
    header.color_type = read_byte(input);
    header.compression = read_byte(input);
    header.filter = read_byte(input);
    header.interlace = read_byte(input);
    (void)read_u32_be(input);  // the stored CRC: shown nowhere, checked never

    std::size_t name = std::min<std::size_t>(header.color_type, std::size(COLOR_TYPE_NAMES) - 1);
    std::printf("PNG Image Header: Size %u x %u\n", static_cast<unsigned>(header.width),
                static_cast<unsigned>(header.height));
    std::printf("BitDepth %d, ColorType %d (%s)\n", header.bit_depth, header.color_type,
                COLOR_TYPE_NAMES[name]);
    std::printf("Compression %d, Filter %d, Interlace %d\n", header.compression, header.filter,
                header.interlace);
    return header;
}

int show_chunk(std::FILE* input)
{
    std::int32_t length = read_u32_be(input);
    char type[5];
    read_chunk_type(input, type);
    // Without a whole length and type there is nothing true to list.
    if (input_ended(input))
        return -1;

    if (is_type(type, "IHDR") && length == 13) {
        show_header(input);
    } else if (length < 0) {
        // Not a length the format allows; skipping by it would go backwards.
        print_listing_line(type, length, CRC_NOT_READ);
        return -1;
    } else {
        skip_data(input, length);
        auto crc = static_cast<std::uint32_t>(read_u32_be(input));
        print_listing_line(type, length, crc);
    }

    if (input_ended(input))
        return -1;
    return is_type(type, "IEND") ? 1 : 0;
}

int show_file(const char* path, bool list_chunks)
{
    std::printf("Reading file %s\n", path);
    File input = open_input(path);
    if (!input) {
        std::fputs("File Error!\n", stdout);
        return -1;
    }
    if (check_signature(input.get()) != 0) {
        std::fputs("Not a png file!\n", stdout);
        return -1;
    }
    if (show_chunk(input.get()) != 0) {
        std::fputs("Header not found!\n", stdout);
        return -1;
    }
    if (list_chunks) {
        while (show_chunk(input.get()) == 0) {
        }
    }
    return 0;
}
