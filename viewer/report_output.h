// Where the report of lumvex goes: into its stream (standard output, or the
// one that holds a file's lines until its turn: common/batch.h), at once
// or, while the check cannot yet know whether what it has found will stand,
// held back.
// A pass of the check that ISA-L reads a stream in holds what it prints from
// the stream's start until the stream is vouched for (and then prints it) or
// given up on (and then prints nothing more: a second pass, with zlib, says
// it all again, and what this pass printed is left out of it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

struct ReportFacts;

class ReportOutput {
public:
    explicit ReportOutput(std::FILE* stream = stdout) : stream_(stream) {}
    // A report for scripts: its lines go nowhere, and the findings are kept
    // in `facts`, as are the other facts the walk finds.
    ReportOutput(std::FILE* stream, ReportFacts& facts) : stream_(stream), facts_(&facts) {}
    ReportFacts* facts() const { return facts_; }

    // The failure line the report ends with ("Not a png file!\n"), printed
    // or, when quiet, said in its one line; null while there is none.
    void end_with_failure(const char* line) { failure_ = line; }
    const char* failure() const { return failure_; }

    // A finding's line, which belongs to chunk `chunk` (counted from 0 in the
    // walk, or -1) and frame `frame` (from 1, or 0).
    void print_finding(std::string_view text, long chunk, std::uint32_t frame);
    // A whole line that goes out however the report is printed.
    void print_line(std::string_view line);

    // Prints `text`, or holds it; nothing once silenced.
    void print(std::string_view text);
    // printf's format and values, into one line or a few.
    template <typename... Values>
    void print_format(const char* format, Values... values)
    {
        char text[512];
        // NOLINTNEXTLINE(cert-err33-c): the report's lines are short; one that does not fit is cut
        std::snprintf(text, sizeof text, format, values...);
        print(text);
    }

    // Holds what is printed from here on, until release() or silence().
    void hold() { holding_ = true; }
    // Prints what was held; what follows is printed at once.
    void release();
    // Drops what was held, and everything from here on.
    void silence();
    bool silenced() const { return silenced_; }

    // A second pass begins: it prints nothing of what the first one printed.
    void begin_again();

private:
    void write(std::string_view text);

    std::FILE* stream_;
    ReportFacts* facts_ = nullptr;
    const char* failure_ = nullptr;
    bool holding_ = false;
    bool silenced_ = false;
    std::string held_;
    std::uint64_t printed_ = 0;  // by this pass
    std::uint64_t to_skip_ = 0;  // printed by the pass before
};
