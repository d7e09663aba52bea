// The findings of lumvex -k: each is one line. Those of the chunk being read
// wait until its lines are printed; one about a run of chunks as a whole is
// printed at once. Every one of them counts. A finding is formatted in one
// way, here, wherever it is made.
#pragma once

#include "viewer/report_output.h"

#include <array>
#include <cstddef>
#include <cstdio>

// One finding: a whole line.
struct Finding {
    char text[160] = {};
};

// A finding, and what it belongs to: a chunk of the walk (counted from 0),
// a frame of the animation (from 1).
struct PlacedFinding {
    Finding finding;
    long chunk = -1;
    std::uint32_t frame = 0;
};

// printf's format and values as a finding; one that does not fit is cut.
template <typename... Values>
Finding format_finding(const char* format, Values... values)
{
    Finding finding;
    // NOLINTBEGIN(cert-err33-c): a finding that does not fit is cut, never overrun
    if constexpr (sizeof...(Values) == 0)
        std::snprintf(finding.text, sizeof finding.text, "%s", format);
    else
        std::snprintf(finding.text, sizeof finding.text, format, values...);
    // NOLINTEND(cert-err33-c)
    return finding;
}

// The one finding of a check that keeps only its first: what comes after
// it follows from it.
class FirstFinding {
public:
    template <typename... Values>
    void found(const char* format, Values... values)
    {
        if (has_)
            return;
        has_ = true;
        finding_ = format_finding(format, values...);
    }
    bool has() const { return has_; }
    // The finding, a whole line, or null.
    const char* text() const { return has_ ? finding_.text : nullptr; }
    void clear() { has_ = false; }

private:
    bool has_ = false;
    Finding finding_;
};

class Findings {
public:
    // Quiet findings are counted, and the first is kept, but none is printed.
    explicit Findings(ReportOutput& output, bool quiet = false) : output_(output), quiet_(quiet) {}

    // A finding of the chunk being read.
    template <typename... Values>
    void add(const char* format, Values... values)
    {
        // No chunk can make more findings than there is room for; a further
        // one would repeat what is already said.
        if (pending_count_ < pending_.size())
            pending_[pending_count_++] = {format_finding(format, values...), chunk_, frame_};
    }
    // A finding printed at once.
    template <typename... Values>
    void print_now(const char* format, Values... values)
    {
        print({format_finding(format, values...), -1, frame_});
    }
    // Prints the findings of the chunk that ended, after its lines.
    void print_pending()
    {
        for (std::size_t i = 0; i < pending_count_; ++i)
            print(pending_[i]);
        pending_count_ = 0;
    }
    // A new chunk begins: nothing of it is found yet.
    void drop_pending() { pending_count_ = 0; }
    // What the findings from here on belong to: chunk `chunk` of the walk,
    // and no frame until frame() says so.
    void begin_chunk(long chunk)
    {
        chunk_ = chunk;
        frame_ = 0;
    }
    void frame(std::uint32_t frame) { frame_ = frame; }
    std::uint32_t frame() const { return frame_; }
    std::size_t pending() const { return pending_count_; }
    int count() const { return count_; }
    bool quiet() const { return quiet_; }
    ReportOutput& output() { return output_; }
    // The first finding printed (or, quiet, that would have been), with its
    // line end; nullptr before the first.
    const char* first() const { return count_ == 0 ? nullptr : first_.text; }

private:
    // Every finding that counts goes out through here.
    void print(const PlacedFinding& placed)
    {
        if (count_ == 0)
            first_ = placed.finding;
        ++count_;
        if (!quiet_)
            output_.print_finding(placed.finding.text, placed.chunk, placed.frame);
    }

    ReportOutput& output_;
    std::array<PlacedFinding, 16> pending_{};
    std::size_t pending_count_ = 0;
    int count_ = 0;
    bool quiet_ = false;
    Finding first_{};
    long chunk_ = -1;
    std::uint32_t frame_ = 0;
};
