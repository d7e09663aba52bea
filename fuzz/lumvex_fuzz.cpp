// The lumvex report of an arbitrary file, with and without the chunk listing
// and the check (the first input byte chooses; the rest is the file): through
// the real show_file on a seekable file and on a pipe (where chunk data is
// read and dropped), and one show_chunk at a time on a seekable file and on a
// memory stream that refuses to seek past its end. Every way must print
// exactly the report of a model written here from the chunk layout, and
// show_chunk must never move back: each chunk that does not end the report
// moves the position on by exactly its whole length (12 bytes and the data,
// or 25 for a header), so every report ends. With the check, the report is
// the model's with finding lines among its lines, a bounded number of them,
// and its count at the end; its CRC errors, and how the walk ended, are the
// model's too.
#include "fuzz/memory_stream.h"
#include "fuzz/png_bytes.h"
#include "png/stream.h"
#include "viewer/report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A byte as the one-character read sees it: -1 past the end.
int byte_at(std::string_view file, std::size_t position)
{
    return position < file.size() ? static_cast<unsigned char>(file[position]) : -1;
}

bool same_letters(std::string_view type, std::string_view name)
{
    for (std::size_t i = 0; i < 4; ++i) {
        char c = type[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        if (c != name[i])
            return false;
    }
    return true;
}

std::string listing_line(std::string_view type, std::int32_t length, std::uint32_t crc)
{
    char line[96];
    std::snprintf(line, sizeof line, "Chunk %s    len=%6d       crc=%08X\n",
                  printable(type).c_str(), static_cast<int>(length), static_cast<unsigned>(crc));
    return line;
}

std::string header_lines(std::string_view file, std::size_t data)
{
    static constexpr const char* NAMES[] = {"grayscale",  "unknown", "rgb",       "indexed",
                                            "gray+alpha", "unknown", "rgb+alpha", "unknown"};
    auto field = [&](std::size_t i) { return byte_at(file, data + 8 + i) & 0xFF; };
    int color = field(1);
    char lines[256];
    std::snprintf(lines, sizeof lines,
                  "PNG Image Header: Size %u x %u\nBitDepth %d, ColorType %d (%s)\n"
                  "Compression %d, Filter %d, Interlace %d\n",
                  static_cast<unsigned>(be32_read_at(file, data)),
                  static_cast<unsigned>(be32_read_at(file, data + 4)), field(0), color,
                  NAMES[std::min(color, 7)], field(2), field(3), field(4));
    return lines;
}

struct ModelChunk {
    std::string text;
    int result = -1;
    std::size_t next = 0;  // where the next chunk begins, when result is 0
};

ModelChunk model_chunk(std::string_view file, std::size_t position)
{
    ModelChunk chunk;
    if (position + 8 > file.size())
        return chunk;
    auto length = static_cast<std::int32_t>(be32_read_at(file, position));
    std::string_view type = file.substr(position + 4, 4);
    std::size_t data = position + 8;
    if (same_letters(type, "IHDR") && length == 13) {
        chunk.text = header_lines(file, data);
        chunk.next = data + 13 + 4;
    } else if (length < 0) {
        chunk.text = listing_line(type, length, 0xFEFEFEFF);
        return chunk;
    } else {
        chunk.next = data + static_cast<std::size_t>(length) + 4;
        chunk.text = listing_line(type, length, be32_read_at(file, chunk.next - 4));
    }
    if (chunk.next <= file.size())
        chunk.result = same_letters(type, "IEND") ? 1 : 0;
    return chunk;
}

struct ModelReport {
    std::string text;
    int result = -1;
};

ModelReport model_report(std::string_view file, bool list_chunks, const std::string& path)
{
    ModelReport report{"Reading file " + path + "\n"};
    if (file.substr(0, SIGNATURE.size()) != SIGNATURE) {
        report.text += "Not a png file!\n";
        return report;
    }
    ModelChunk chunk = model_chunk(file, SIGNATURE.size());
    report.text += chunk.text;
    if (chunk.result != 0) {
        report.text += "Header not found!\n";
        return report;
    }
    while (list_chunks && chunk.result == 0) {
        chunk = model_chunk(file, chunk.next);
        report.text += chunk.text;
    }
    report.result = 0;
    return report;
}

// ISA-L reads every stream of a file that it can (a pipe's, zlib alone), so
// that the two reports below hold the two inflaters to each other.
std::string show_file_text(const std::string& path, bool list_chunks, bool check, int& result)
{
    CapturedOutput output;
    result = show_file(path.c_str(), list_chunks, check, false, 0).status;
    return output.text();
}

// The walk of -k, which goes on to IEND (that type exactly, whatever the
// listing takes for it) with or without the listing: how many whole chunks
// carry a wrong CRC, and how it ends.
struct ModelWalk {
    int crc_errors = 0;
    bool at_iend = false;         // the walk ended at IEND
    std::size_t bytes_after = 0;  // what follows that chunk
};

ModelWalk model_walk(std::string_view file)
{
    ModelWalk walk;
    std::size_t position = SIGNATURE.size();
    for (std::size_t calls = 0; calls <= file.size(); ++calls) {
        ModelChunk chunk = model_chunk(file, position);
        if (chunk.result < 0)
            return walk;
        std::size_t data_size = chunk.next - position - 12;
        std::string_view covered = file.substr(position + 4, 4 + data_size);
        if (zlib_crc(covered) != be32_at(file, chunk.next - 4))
            ++walk.crc_errors;
        if (chunk.result == 1 && file.substr(position + 4, 4) == "IEND") {
            walk.at_iend = true;
            walk.bytes_after = file.size() - chunk.next;
            return walk;
        }
        position = chunk.next;
    }
    return walk;
}

bool is_finding(std::string_view line)
{
    for (std::string_view start :
         {"CRC error in chunk ", "Header error: ", "Order error: ", "Chunk error: ",
          "Image data error: ", "Image data error in frame ", "File ends ",
          "Scrambled by kavrel; "}) {
        if (line.starts_with(start))
            return true;
    }
    return false;
}

// The report with the check against the model's report without it.
void check_checked_report(std::string_view file, const std::string& text, int result,
                          const ModelReport& unchecked)
{
    if (unchecked.result != 0) {
        // Not a PNG file, no header, or no file: as without the check.
        require(text == unchecked.text && result == -1, "the check adds nothing to a refusal");
        return;
    }
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        require(end != std::string::npos, "every line of the check ends");
        lines.push_back(std::string_view(text).substr(at, end - at + 1));
        at = end + 1;
    }
    require(!lines.empty(), "the check ends with its count");
    std::string shown;
    int findings = 0;
    int crc_errors = 0;
    int endings = 0;
    bool bytes_after = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!is_finding(lines[i])) {
            shown += lines[i];
            continue;
        }
        ++findings;
        require(lines[i].size() < 160, "a finding is one short line");
        crc_errors += lines[i].starts_with("CRC error in chunk ") ? 1 : 0;
        bool ends = lines[i].starts_with("File ends ") ||
                    (lines[i].starts_with("Chunk error: length ") &&
                     lines[i].find("is over 2147483647") != std::string_view::npos);
        endings += ends ? 1 : 0;
        bytes_after = bytes_after || (lines[i].starts_with("Order error: ") &&
                                      lines[i].ends_with(" bytes after IEND\n"));
    }
    require(shown == unchecked.text, "the check changes none of the report's lines");
    char count[32];
    std::snprintf(count, sizeof count, findings == 1 ? "%d error\n" : "%d errors\n", findings);
    require(lines.back() == (findings == 0 ? "No errors\n" : count),
            "the count counts the findings");
    require(result == (findings == 0 ? 0 : 1), "show_file's result with the check");
    require(static_cast<std::size_t>(findings) <= 16 * (file.size() / 12 + 2),
            "a bounded number of findings");

    ModelWalk walk = model_walk(file);
    require(crc_errors == walk.crc_errors, "a CRC error for every whole chunk with a wrong CRC");
    require(endings == (walk.at_iend ? 0 : 1), "one finding says where a cut file ends");
    require(bytes_after == (walk.at_iend && walk.bytes_after > 0),
            "bytes after IEND are found exactly when there are some");
}

// The loop of a listing, one show_chunk at a time on a stream of the file,
// with the position looked at around every call.
void check_chunk_by_chunk(std::FILE* input, std::string_view file)
{
    CapturedOutput output;
    require(check_signature(input) == (file.substr(0, 8) == SIGNATURE ? 0 : -1),
            "check_signature tells a PNG signature");
    if (file.substr(0, 8) != SIGNATURE)
        return;
    std::size_t position = SIGNATURE.size();
    std::string expected;
    for (std::size_t calls = 0;; ++calls) {
        require(calls <= file.size() / 12 + 1, "every listing ends");
        off_t before = ftello(input);
        require(before == static_cast<off_t>(position), "a chunk begins where the last one ended");
        ModelChunk chunk = model_chunk(file, position);
        int result = show_chunk(input);
        off_t after = ftello(input);
        expected += chunk.text;
        require(result == chunk.result, "show_chunk's result");
        require(after >= before, "the reading position never moves back");
        if (result != 0)
            break;
        require(after == static_cast<off_t>(chunk.next) && after - before >= 12,
                "a chunk that goes on moves the position past its whole length");
        position = chunk.next;
    }
    require(output.text() == expected, "show_chunk prints the chunk's lines");
}

// One memory file for the whole run, refilled for every input.
int memory_file()
{
    static const int fd = memfd_create("lumvex_fuzz", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool list_chunks = (data[0] & 1) != 0;
    bool check = (data[0] & 2) != 0;
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);

    int fd = memory_file();
    require(fd >= 0 && ftruncate(fd, 0) == 0 &&
                pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
            "the memory file holds the input");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int result = 0;
    ModelReport expected = model_report(file, list_chunks, path);
    std::string checked_text;
    if (check) {
        checked_text = show_file_text(path, list_chunks, true, result);
        check_checked_report(file, checked_text, result, expected);
    } else {
        require(show_file_text(path, list_chunks, false, result) == expected.text,
                "the report of a file");
        require(result == expected.result, "show_file's result for a file");
    }

    // A pipe holds the whole input when it fits, so nothing waits for a reader.
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        if (static_cast<long>(file.size()) <= fcntl(pipe_ends[1], F_GETPIPE_SZ) &&
            write(pipe_ends[1], file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
            close(pipe_ends[1]);
            pipe_ends[1] = -1;
            const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
            ModelReport from_pipe = model_report(file, list_chunks, pipe_path);
            std::string piped = show_file_text(pipe_path, list_chunks, check, result);
            if (check) {
                // Read through, a pipe gives the same findings as the file;
                // zlib alone inflates the pipe's image data, ISA-L the file's
                // where it can, so this holds the two inflaters' reports alike.
                std::string first_line = "Reading file " + path + "\n";
                std::string pipe_line = "Reading file " + pipe_path + "\n";
                require(piped.substr(pipe_line.size()) == checked_text.substr(first_line.size()),
                        "the check of a pipe");
            } else {
                require(piped == from_pipe.text, "the report of a pipe");
                require(result == from_pipe.result, "show_file's result for a pipe");
            }
        }
        close(pipe_ends[0]);
        if (pipe_ends[1] >= 0)
            close(pipe_ends[1]);
    }

    if (std::FILE* seekable = std::fopen(path.c_str(), "rb")) {
        check_chunk_by_chunk(seekable, file);
        std::fclose(seekable);
    } else {
        require(false, "the memory file opens");
    }
    // fmemopen cannot seek past the end, so cut-off chunk data is read and dropped there.
    if (std::FILE* memory = fmemopen(file.data(), file.size(), "rb")) {
        check_chunk_by_chunk(memory, file);
        std::fclose(memory);
    } else {
        require(false, "the memory stream opens");
    }
    return 0;
}
