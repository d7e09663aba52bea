#include "viewer/report.h"

#include "common/output.h"

#include "common/file.h"
#include "png/chunk_type.h"
#include "png/stream.h"
#include "viewer/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// Skips over chunk data of up to 2^31 - 1 bytes from any position in a file.
static_assert(sizeof(off_t) >= 8, "chunk data is skipped with 64-bit file offsets");

namespace {

// What read_u32_be gives when no byte is left: the CRC shown for a chunk
// whose CRC is never reached.
constexpr std::uint32_t CRC_NOT_READ = 0xFEFEFEFF;

// Image data that inflates to less is inflated with zlib: loading ISA-L
// costs about what it saves over zlib on 256 KiB, so from twice that it is
// clearly ahead. A test build sets it to 0, so that ISA-L inflates every stream.
#ifdef LUMVEX_ISAL_FROM_INFLATED_BYTES
constexpr std::uint64_t ISAL_FROM_INFLATED_BYTES = LUMVEX_ISAL_FROM_INFLATED_BYTES;
#else
constexpr std::uint64_t ISAL_FROM_INFLATED_BYTES = std::uint64_t{512} * 1024;
#endif

// Blocks of chunk data read at a time, where it is read at all.
constexpr std::size_t DATA_BLOCK_SIZE = std::size_t{64} * 1024;

// A failed read ends the report as the end of input does, so that a failing
// device is not read again and again; the report then says so.
bool input_ended(std::FILE* input)
{
    return std::feof(input) != 0 || std::ferror(input) != 0;
}

bool read_failed(std::FILE* input)
{
    return std::ferror(input) != 0;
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
    char buffer[DATA_BLOCK_SIZE];
    auto left = static_cast<std::size_t>(length);
    while (left > 0) {
        std::size_t wanted = std::min(left, sizeof buffer);
        std::size_t got = std::fread(buffer, 1, wanted, input);
        if (got < wanted)
            return;
        left -= got;
    }
}

// Reads `length` bytes of chunk data, or what the input holds of them, into the check.
void read_data(std::FILE* input, std::int32_t length, ChunkCheck& check)
{
    std::array<std::uint8_t, DATA_BLOCK_SIZE> block;
    auto left = static_cast<std::size_t>(length);
    while (left > 0) {
        std::size_t wanted = std::min(left, block.size());
        std::size_t got = std::fread(block.data(), 1, wanted, input);
        check.add_data(std::span(block.data(), got));
        if (got < wanted)
            return;
        left -= got;
    }
}

// How many bytes the input holds from here on: for a regular file, what its
// size says, since reading a hole of many gigabytes to count it takes
// minutes; for a pipe or a device, what can be read.
std::uint64_t count_rest(std::FILE* input)
{
    struct stat status {};
    off_t position = ftello(input);
    if (fstat(fileno(input), &status) == 0 && S_ISREG(status.st_mode) && position >= 0)
        return status.st_size > position ? static_cast<std::uint64_t>(status.st_size - position)
                                         : 0;
    char buffer[DATA_BLOCK_SIZE];
    std::uint64_t count = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, input)) > 0)
        count += got;
    return count;
}

void print_listing_line(const char (&type)[5], std::int32_t length, std::uint32_t crc)
{
    std::printf("Chunk %s    len=%6d       crc=%08X\n", printable_type(type, ZeroByte::ends_type).text,
                static_cast<int>(length), static_cast<unsigned>(crc));
}

// Opens the named file for binary reading as cat does: a FIFO waits for its
// writer, so that the answer does not depend on who comes first. A
// directory, which cannot be read as a file, counts as not openable.
File open_input(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    File input(fdopen(fd, "rb"));
    if (!input)
        close(fd);
    return input;
}

}  // namespace

HeaderChunk show_header(std::FILE* input, bool shown)
{
    HeaderChunk chunk;
    ImageHeader& header = chunk.header;
    header.width = static_cast<std::uint32_t>(read_u32_be(input));
    header.height = static_cast<std::uint32_t>(read_u32_be(input));
    header.bit_depth = read_byte(input);
    header.color_type = read_byte(input);
    header.compression = read_byte(input);
    header.filter = read_byte(input);
    header.interlace = read_byte(input);
    chunk.stored_crc = static_cast<std::uint32_t>(read_u32_be(input));
    if (!shown || read_failed(input))
        return chunk;

    std::size_t name = std::min<std::size_t>(header.color_type, std::size(COLOR_TYPE_NAMES) - 1);
    std::printf("PNG Image Header: Size %u x %u\n", static_cast<unsigned>(header.width),
                static_cast<unsigned>(header.height));
    std::printf("BitDepth %d, ColorType %d (%s)\n", header.bit_depth, header.color_type,
                COLOR_TYPE_NAMES[name]);
    std::printf("Compression %d, Filter %d, Interlace %d\n", header.compression, header.filter,
                header.interlace);
    return chunk;
}

int show_chunk(std::FILE* input, bool shown, ChunkCheck* check)
{
    std::int32_t length = read_u32_be(input);
    char type[5];
    read_chunk_type(input, type);
    // Without a whole length and type there is nothing true to list.
    if (input_ended(input))
        return -1;
    if (check != nullptr)
        check->begin_chunk(type, length);

    std::uint32_t crc = CRC_NOT_READ;
    if (is_type(type, "IHDR") && length == 13) {
        HeaderChunk header = show_header(input, shown);
        if (check != nullptr)
            check->add_header(header.header);
        crc = header.stored_crc;
    } else if (length < 0) {
        // Not a length the format allows; skipping by it would go backwards.
        if (shown)
            print_listing_line(type, length, CRC_NOT_READ);
        if (check != nullptr)
            check->end_chunk(CRC_NOT_READ, false);
        return -1;
    } else {
        if (check != nullptr)
            read_data(input, length, *check);
        else
            skip_data(input, length);
        crc = static_cast<std::uint32_t>(read_u32_be(input));
        if (shown && !read_failed(input))
            print_listing_line(type, length, crc);
    }

    if (read_failed(input))
        return -1;
    bool whole = std::feof(input) == 0;
    if (check != nullptr)
        check->end_chunk(crc, whole);
    if (!whole)
        return -1;
    return is_type(type, "IEND") ? 1 : 0;
}

int show_file(const char* path, bool list_chunks, bool check, bool quiet)
{
    bool shown = !quiet;
    if (shown)
        std::printf("Reading file %s\n", path);
    std::optional<ChunkCheck> checker;
    // A failure's line: the message, or quiet, the first line of the whole
    // report that says what is wrong, after the file's name.
    auto fail = [&](const char* message) {
        if (!quiet) {
            print_failure(message);
            return -1;
        }
        const char* finding = checker ? checker->first_finding() : nullptr;
        std::printf("%s: %s", path, finding != nullptr ? finding : message);
        return -1;
    };
    File input = open_input(path);
    if (!input)
        return fail("File Error!\n");
    if (check_signature(input.get()) != 0)
        return fail(read_failed(input.get()) ? "File Error!\n" : "Not a png file!\n");
    if (check) {
        // A listing prints after every chunk, so a finding must come out in the
        // chunk where zlib makes it: zlib inflates from the start.
        bool listing = list_chunks && shown;
        checker.emplace(listing ? InflateBackend::zlib : fastest_inflate_backend(), quiet,
                        ISAL_FROM_INFLATED_BYTES);
        checker->read_again_from(input.get());
    }
    ChunkCheck* chunk_check = checker ? &*checker : nullptr;
    if (show_chunk(input.get(), shown, chunk_check) != 0)
        return fail(read_failed(input.get()) ? "File Error!\n" : "Header not found!\n");
    if (!list_chunks && !checker)
        return 0;

    int result = 0;
    do {
        if (checker)
            checker->print_findings();
        result = show_chunk(input.get(), list_chunks && shown, chunk_check);
    } while (result == 0);
    if (read_failed(input.get()))
        return fail("File Error!\n");
    if (!checker)
        return 0;

    checker->print_findings();
    std::uint64_t bytes_after = result == 1 ? count_rest(input.get()) : 0;
    if (read_failed(input.get()))
        return fail("File Error!\n");
    if (checker->finish(result == 1, bytes_after) == 0)
        return 0;
    if (quiet)
        std::printf("%s: %s", path, checker->first_finding());
    return 1;
}
