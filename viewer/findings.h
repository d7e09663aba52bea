// The findings of lumvex -k: those of the chunk being read wait until its
// lines are printed; one about a run of chunks as a whole is printed at once.
// Every one of them counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>

class Findings {
public:
    // A finding of the chunk being read, with a printf format and its values.
    template <typename... Values>
    void add(const char* format, Values... values)
    {
        // No chunk can make more findings than there is room for; a further
        // one would repeat what is already said.
        if (pending_count_ == pending_.size())
            return;
        // NOLINTNEXTLINE(cert-err33-c): a finding that does not fit is cut, never overrun
        std::snprintf(pending_[pending_count_].text, sizeof pending_[0].text, format, values...);
        ++pending_count_;
    }
    // A finding printed at once.
    template <typename... Values>
    void print_now(const char* format, Values... values)
    {
        std::printf(format, values...);
        ++count_;
    }
    // Prints the findings of the chunk that ended, after its lines.
    void print_pending()
    {
        for (std::size_t i = 0; i < pending_count_; ++i)
            std::fputs(pending_[i].text, stdout);
        count_ += static_cast<int>(pending_count_);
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
            std::fputs(pending_[i].text, stdout);
        count_ += static_cast<int>(pending_count_ - from);
        pending_count_ = from;
    }
    // A new chunk begins: nothing of it is found yet.
    void drop_pending() { pending_count_ = 0; }
    std::size_t pending() const { return pending_count_; }
    int count() const { return count_; }

private:
    struct Finding {
        char text[160];
    };
    std::array<Finding, 16> pending_{};
    std::size_t pending_count_ = 0;
    int count_ = 0;
};
