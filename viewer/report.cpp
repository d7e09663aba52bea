#include "viewer/report.h"

#include "common/file.h"
#include "common/output.h"
#include "png/chunk_type.h"
#include "png/stream.h"
#include "viewer/file_check.h"
#include "viewer/inflater_choice.h"
#include "viewer/input_file.h"
#include "viewer/read_ahead.h"
#include "viewer/report_facts.h"

#include <sys/types.h>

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

// The listing's own comparison of a type read from the file with an
// upper-case name: the case of the ASCII letters does not count.
bool type_is_ignoring_case(const char (&type)[5], std::string_view name)
{
    for (std::size_t i = 0; i < CHUNK_TYPE_SIZE; ++i) {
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

// Reads `length` bytes of chunk data, or what the input holds of them, for
// the listener: what the read-ahead has of them first, where there is one.
void read_data(std::FILE* input, std::int32_t length, ChunkListener& listener, ReadAhead* ahead)
{
    auto left = static_cast<std::size_t>(length);
    if (ahead != nullptr && left > 0) {
        off_t at = ftello(input);
        off_t from = at;
        for (std::span<const std::uint8_t> bytes; at >= 0 && left > 0; left -= bytes.size()) {
            bytes = ahead->bytes_at(at, left);
            if (bytes.empty())
                break;
            listener.add_data(bytes);
            at += static_cast<off_t>(bytes.size());
        }
        // The input goes on from past what was taken, and reads the rest itself.
        if (at != from && fseeko(input, at, SEEK_SET) != 0)
            return;
    }
    std::array<std::uint8_t, DATA_BLOCK_SIZE> block;
    while (left > 0) {
        std::size_t wanted = std::min(left, block.size());
        std::size_t got = std::fread(block.data(), 1, wanted, input);
        listener.add_data(std::span(block.data(), got));
        if (got < wanted)
            return;
        left -= got;
    }
}

// How many bytes the input holds from here on: for a regular file, what its
// size says, since reading a hole of many gigabytes to count it takes
// minutes; for a pipe or a device, what can be read.
std::uint64_t count_rest(const InputFile& input)
{
    off_t position = ftello(input.stream());
    if (input.regular() && position >= 0)
        return input.size() > static_cast<std::uint64_t>(position)
                   ? input.size() - static_cast<std::uint64_t>(position)
                   : 0;
    char buffer[DATA_BLOCK_SIZE];
    std::uint64_t count = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, input.stream())) > 0)
        count += got;
    return count;
}

void print_listing_line(ReportOutput& output, const char (&type)[5], std::int32_t length,
                        std::uint32_t crc)
{
    output.print_format("Chunk %s    len=%6d       crc=%08X\n",
                        printable_type(type, ZeroByte::ENDS_TYPE).text, static_cast<int>(length),
                        static_cast<unsigned>(crc));
}

// Nobody listens: the chunks' data is passed over.
class NoListener final : public ChunkListener {
public:
    bool wants_data() const override { return false; }
    void begin_chunk(const char (&)[5], std::int32_t) override {}
    void add_header(const ImageHeader&) override {}
    void add_data(std::span<const std::uint8_t>) override {}
    void end_chunk(std::uint32_t, bool) override {}
};

// How a report that cannot go on ends: its message, or quiet, the path and
// the first line of the report that says what is wrong.
int fail(ReportOutput& output, const char* path, bool quiet, const char* message,
         const char* first_finding = nullptr)
{
    output.end_with_failure(message);
    if (ReportFacts* facts = output.facts())
        facts->error = message;
    if (!quiet)
        output.print(message);
    else
        output.print_format("%s: %s", path, first_finding != nullptr ? first_finding : message);
    return -1;
}

const char* failed_read_message(std::FILE* input, const char* otherwise)
{
    return read_failed(input) ? "File Error!\n" : otherwise;
}

// The report without the check: the header, and with `list_chunks` the
// listing up to a chunk taken as IEND.
int show_report(std::FILE* input, const char* path, bool list_chunks, bool quiet,
                ReportOutput& output)
{
    if (check_signature(input) != 0)
        return fail(output, path, quiet, failed_read_message(input, "Not a png file!\n"));
    NoListener nobody;
    std::optional<FactsListener> facts;
    if (output.facts() != nullptr)
        facts.emplace(*output.facts(), nobody, nullptr);
    ChunkListener* listening = &nobody;
    if (facts)
        listening = &*facts;
    ChunkListener& listener = *listening;
    if (show_chunk(input, output, !quiet, listener) != 0)
        return fail(output, path, quiet, failed_read_message(input, "Header not found!\n"));
    if (!list_chunks) {
        // For the facts, the chunks before the image data: the marker, acTL.
        // What happens there is no part of this report.
        while (facts && !output.facts()->image_data_met &&
               show_chunk(input, output, false, listener) == 0) {
        }
        return 0;
    }
    while (show_chunk(input, output, !quiet, listener) == 0) {
    }
    if (read_failed(input))
        return fail(output, path, quiet, "File Error!\n");
    return 0;
}

// One pass of the check over the input from its signature on, up to IEND.
// When ISA-L gives up on a stream, the pass ends there with `given_up` set.
int check_pass(InputFile& file, const char* path, bool list_chunks, bool quiet,
               const InflaterChoice& choice, ReportOutput& output,
               std::optional<std::uint64_t>& given_up)
{
    const bool shown = !quiet;
    std::FILE* input = file.stream();
    file.read_ahead();
    ReadAhead* ahead = file.ahead();
    if (check_signature(input) != 0)
        return fail(output, path, quiet, failed_read_message(input, "Not a png file!\n"));
    FileCheck check(output, choice, quiet);
    std::optional<FactsListener> facts;
    if (output.facts() != nullptr)
        facts.emplace(*output.facts(), check, &check);
    ChunkListener* listening = &check;
    if (facts)
        listening = &*facts;
    ChunkListener& listener = *listening;
    // Whatever ends the walk early, a stream ISA-L reads is given up.
    auto ended_early = [&](int status) {
        check.give_up_open_stream();
        given_up = check.given_up();
        return output.silenced() ? 0 : status;
    };
    if (show_chunk(input, output, shown, listener, ahead) != 0)
        return ended_early(fail(output, path, quiet,
                                failed_read_message(input, "Header not found!\n"),
                                check.first_finding()));
    int result = 0;
    bool listed = list_chunks && shown;
    do {
        check.print_findings();
        if (output.silenced())
            return ended_early(0);
        // The listing ends at an IEND of any letter case, as it does without
        // the check; the check goes on to IEND itself.
        listed = listed && result == 0;
        result = show_chunk(input, output, listed, listener, ahead);
    } while (result == 0 || (result == 1 && !check.at_iend()));
    if (read_failed(input))
        return ended_early(fail(output, path, quiet, "File Error!\n", check.first_finding()));

    check.print_findings();
    std::uint64_t bytes_after = result == 1 ? count_rest(file) : 0;
    if (read_failed(input))
        return ended_early(fail(output, path, quiet, "File Error!\n", check.first_finding()));
    int count = check.finish(result == 1, bytes_after);
    if (output.silenced())
        return ended_early(0);
    if (count == 0)
        return 0;
    if (quiet)
        output.print_format("%s: %s", path, check.first_finding());
    return 1;
}

// The report of one file into `output`, as show_file prints it.
int report_into(ReportOutput& output, const char* path, bool list_chunks, bool check, bool quiet,
                std::uint64_t isal_from, const struct stat* named)
{
    if (!quiet)
        output.print_format("Reading file %s\n", path);
    std::unique_ptr<InputFile> file = InputFile::open(path, named);
    if (!file)
        return fail(output, path, quiet, "File Error!\n");
    std::FILE* input = file->stream();
    if (!check)
        return show_report(input, path, list_chunks, quiet, output);

    std::optional<std::uint64_t> given_up;
    int status =
        check_pass(*file, path, list_chunks, quiet,
                   InflaterChoice::first_pass(file->regular(), isal_from), output, given_up);
    if (!given_up)
        return status;
    // The same report again, zlib reading the stream given up on and those
    // after it; what the first pass printed is not printed again.
    output.begin_again();
    if (!quiet)
        output.print_format("Reading file %s\n", path);
    std::clearerr(input);
    if (fseeko(input, 0, SEEK_SET) != 0)
        return fail(output, path, quiet, "File Error!\n");
    return check_pass(*file, path, list_chunks, quiet, InflaterChoice::second_pass(*given_up),
                      output, given_up);
}

}  // namespace

HeaderChunk show_header(std::FILE* input, ReportOutput& output, bool shown)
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
    if (ReportFacts* facts = output.facts(); facts != nullptr && !facts->header)
        facts->header = header;

    std::size_t name = std::min<std::size_t>(header.color_type, std::size(COLOR_TYPE_NAMES) - 1);
    output.print_format("PNG Image Header: Size %u x %u\n", static_cast<unsigned>(header.width),
                        static_cast<unsigned>(header.height));
    output.print_format("BitDepth %d, ColorType %d (%s)\n", header.bit_depth, header.color_type,
                        COLOR_TYPE_NAMES[name]);
    output.print_format("Compression %d, Filter %d, Interlace %d\n", header.compression,
                        header.filter, header.interlace);
    return chunk;
}

int show_chunk(std::FILE* input, ReportOutput& output, bool shown, ChunkListener& listener,
               ReadAhead* ahead)
{
    std::int32_t length = read_u32_be(input);
    char type[5];
    read_chunk_type(input, type);
    // Without a whole length and type there is nothing true to list.
    if (input_ended(input))
        return -1;
    listener.begin_chunk(type, length);

    std::uint32_t crc = CRC_NOT_READ;
    if (type_is_ignoring_case(type, IHDR_NAME) &&
        static_cast<std::size_t>(length) == HEADER_DATA_SIZE) {
        HeaderChunk header = show_header(input, output, shown);
        listener.add_header(header.header);
        crc = header.stored_crc;
    } else if (length < 0) {
        // Not a length the format allows; skipping by it would go backwards.
        if (shown)
            print_listing_line(output, type, length, CRC_NOT_READ);
        listener.end_chunk(CRC_NOT_READ, false);
        return -1;
    } else {
        if (listener.wants_data())
            read_data(input, length, listener, ahead);
        else
            skip_data(input, length);
        crc = static_cast<std::uint32_t>(read_u32_be(input));
        if (shown && !read_failed(input))
            print_listing_line(output, type, length, crc);
    }

    if (read_failed(input))
        return -1;
    bool whole = std::feof(input) == 0;
    listener.end_chunk(crc, whole);
    if (!whole)
        return -1;
    return type_is_ignoring_case(type, IEND_NAME) ? 1 : 0;
}

int show_chunk(std::FILE* input)
{
    ReportOutput output;
    NoListener nobody;
    return show_chunk(input, output, true, nobody);
}

FileRun show_file(const char* path, bool list_chunks, bool check, bool quiet,
                  std::uint64_t isal_from, std::FILE* report, const struct stat* named)
{
    ReportOutput output(report);
    const int status = report_into(output, path, list_chunks, check, quiet, isal_from, named);
    return {status, output.failure()};
}

FileRun show_file_as_json(const char* path, bool list_chunks, bool check, bool quiet,
                          std::FILE* report, const struct stat* named)
{
    ReportFacts facts;
    ReportOutput collected(report, facts);
    // The whole report is made, as without -q, and kept as facts.
    int status =
        report_into(collected, path, list_chunks, check, false, ISAL_FROM_INFLATED_BYTES, named);
    if (!quiet || status != 0)
        collected.print_line(json_report_line(path, status, facts, list_chunks, check));
    return {status, collected.failure()};
}
