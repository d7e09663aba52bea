// The findings of lumvex -k: those of the chunk being read wait until its
// lines are printed; one about a run of chunks as a whole is printed at once.
// Every one of them counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

// Writes a finding's text from a printf format and its values: one that does
// not fit is cut, never overrun, and one without values is no format at all.
template <std::size_t SIZE, typename... Values>
void format_finding(char (&text)[SIZE], const char* format, Values... values)
{
    if constexpr (sizeof...(Values) == 0)
        std::snprintf(text, SIZE, "%s", format);  // NOLINT(cert-err33-c)
    else
        std::snprintf(text, SIZE, format, values...);  // NOLINT(cert-err33-c)
}

class Findings {
public:
    // Quiet findings are counted, and the first is kept, but none is printed.
    explicit Findings(bool quiet = false) : quiet_(quiet) {}

    // A finding of the chunk being read, with a printf format and its values.
    template <typename... Values>
    void add(const char* format, Values... values)
    {
        // No chunk can make more findings than there is room for; a further
        // one would repeat what is already said.
        if (pending_count_ == pending_.size())
            return;
        format_finding(pending_[pending_count_].text, format, values...);
        ++pending_count_;
    }
    // A finding printed at once.
    template <typename... Values>
    void print_now(const char* format, Values... values)
    {
        Finding finding;
        format_finding(finding.text, format, values...);
        print(finding.text);
    }
    // Prints the findings of the chunk that ended, after its lines.
    void print_pending()
    {
        for (std::size_t i = 0; i < pending_count_; ++i)
            print(pending_[i].text);
        pending_count_ = 0;
    }
    // Forgets the findings of the chunk from the `kept`th on.
    void drop_from(std::size_t kept) { pending_count_ = std::min(kept, pending_count_); }
    // Moves the findings from the `from`th on to stand from the `to`th on,
    // before the others there, as findings of an earlier chunk.
    void move_to(std::size_t to, std::size_t from)
    {
        if (to >= from || from >= pending_count_)
            return;
        std::rotate(pending_.begin() + static_cast<std::ptrdiff_t>(to),
                    pending_.begin() + static_cast<std::ptrdiff_t>(from),
                    pending_.begin() + static_cast<std::ptrdiff_t>(pending_count_));
    }
    // Prints the findings from the `from`th on at once, as findings of a
    // chunk already printed, and forgets them.
    void print_from(std::size_t from)
    {
        if (from >= pending_count_)
            return;
        for (std::size_t i = from; i < pending_count_; ++i)
            print(pending_[i].text);
        pending_count_ = from;
    }
    // A new chunk begins: nothing of it is found yet.
    void drop_pending() { pending_count_ = 0; }
    std::size_t pending() const { return pending_count_; }
    int count() const { return count_; }
    bool quiet() const { return quiet_; }
    // The first finding printed (or, quiet, that would have been), with its
    // line end; nullptr before the first.
    const char* first() const { return count_ == 0 ? nullptr : first_.text; }

private:
    struct Finding {
        char text[160];
    };
    // Every finding that counts goes out through here.
    void print(const char* text)
    {
        if (count_ == 0)
            // NOLINTNEXTLINE(cert-err33-c): every finding fits, as a field like this one held it
            std::snprintf(first_.text, sizeof first_.text, "%s", text);
        ++count_;
        if (!quiet_)
            std::fputs(text, stdout);
    }

    std::array<Finding, 16> pending_{};
    std::size_t pending_count_ = 0;
    int count_ = 0;
    bool quiet_ = false;
    Finding first_{};
};
