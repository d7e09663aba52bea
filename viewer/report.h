// The report that lumvex prints for one PNG file: the fields of its image
// header and, on request, one line for every further chunk; with the check,
// the findings and their count (file_check.h).
#pragma once

#include "common/batch.h"
#include "viewer/report_output.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <span>

// The decoded fields of an IHDR chunk, in file order. A one-byte field keeps
// the low 8 bits of the read, so a byte missing at the end of input is 255.
struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t compression = 0;
    std::uint8_t filter = 0;
    std::uint8_t interlace = 0;
};

// Indexed by colour type; every type from 7 up is named by the last entry.
inline constexpr const char* COLOR_TYPE_NAMES[] = {
    "grayscale", "unknown", "rgb", "indexed", "gray+alpha", "unknown", "rgb+alpha", "unknown",
};

// What the walk over the chunks tells whoever listens, chunk by chunk.
class ChunkListener {
public:
    // Whether the chunks' data is wanted; if not, it is passed over unread.
    virtual bool wants_data() const = 0;
    // A chunk's length and type have been read.
    virtual void begin_chunk(const char (&type)[5], std::int32_t length) = 0;
    // The fields of a header chunk, whose 13 data bytes they are.
    virtual void add_header(const ImageHeader& header) = 0;
    // The next bytes of the chunk's data.
    virtual void add_data(std::span<const std::uint8_t> bytes) = 0;
    // The chunk's stored CRC has been read; `whole` is false when the input
    // ended before it (or the length could not be followed).
    virtual void end_chunk(std::uint32_t stored_crc, bool whole) = 0;

protected:
    ~ChunkListener() = default;
};

// A header chunk's fields and the CRC stored after them.
struct HeaderChunk {
    ImageHeader header;
    std::uint32_t stored_crc = 0;
};

// Reads the 13 data bytes and the CRC of a header chunk whose length and type
// have been read. When `shown`, prints its three lines, unless a read failed;
// a byte missing at the end of input still shows, as 255.
HeaderChunk show_header(std::FILE* input, ReportOutput& output, bool shown = true);

// Reads and shows one chunk: the header lines for an IHDR chunk of length 13
// (of any letter case), otherwise one listing line, which is left out when the
// input ends inside the length or type; when not `shown`, neither. A chunk
// during which a read fails shows nothing. The listener is told of the chunk
// as it is read. Returns -1 when the input ended (or failed) before the
// chunk's last byte or the length is negative, 1 after an IEND chunk (of any
// letter case), else 0.
// Where `ahead` is given, the data comes from it as far as it has it.
class ReadAhead;
int show_chunk(std::FILE* input, ReportOutput& output, bool shown, ChunkListener& listener,
               ReadAhead* ahead = nullptr);
// The same, shown on standard output with nobody listening.
int show_chunk(std::FILE* input);

// Prints the whole report for the file at `path` on `report`; with
// `list_chunks` every chunk after the first is shown too, up to IEND. With
// `check`, every chunk up to IEND (exactly that type) and whatever follows it
// is read and checked, each finding printed after its chunk's lines, and a
// count closes the report. Its status is -1 after the file could not be
// opened or read, is not a PNG file or has no header chunk first; 1 when the
// check found errors; otherwise 0; with the failure line it printed last.
// When `quiet`, the same walk prints nothing but, for a file that fails, one
// line: its path, ": " and the first line of the report that says what is
// wrong. `isal_from`: see InflaterChoice. Where `named` is given, a stat of
// `path` found a regular file of that status (input_file.h).
FileRun show_file(const char* path, bool list_chunks, bool check, bool quiet,
                  std::uint64_t isal_from, std::FILE* report = stdout,
                  const struct stat* named = nullptr);

// The same report as one line of JSON (report_facts.h) in place of the text:
// the facts of the whole report, as without `quiet`; with `quiet`, the line
// is printed only for a file that fails. Ends as show_file would.
FileRun show_file_as_json(const char* path, bool list_chunks, bool check, bool quiet,
                          std::FILE* report = stdout, const struct stat* named = nullptr);
