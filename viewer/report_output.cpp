/*
 * Carries the report's text to its stream, at once or after holding it back, or diverts findings
 * into the facts. Everything printed passes through write, which counts the bytes and drops those
 * an earlier pass already printed. That works only if a repeated pass produces the same text from
 * the start.
 */
#include "viewer/report_output.h"

#include "viewer/report_facts.h"

#include <algorithm>

namespace {

// The most that is held. A listing of a long stream can come to this; the
// second pass then prints it.
constexpr std::size_t LARGEST_HELD = std::size_t{1} << 20;

}  // namespace

void ReportOutput::print(std::string_view text)
{
    if (silenced_ || facts_ != nullptr)
        return;
    if (!holding_) {
        write(text);
        return;
    }
    if (held_.size() + text.size() > LARGEST_HELD) {
        silence();
        return;
    }
    held_.append(text);
}

void ReportOutput::release()
{
    holding_ = false;
    std::string held;
    held.swap(held_);
    if (!silenced_)
        write(held);
}

void ReportOutput::silence()
{
    silenced_ = true;
    holding_ = false;
    held_.clear();
    held_.shrink_to_fit();
}

void ReportOutput::print_finding(std::string_view text, long chunk, std::uint32_t frame)
{
    if (facts_ == nullptr) {
        print(text);
        return;
    }
    if (silenced_)
        return;
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    facts_->findings.push_back({std::string(text), chunk, frame});
}

// Goes out even when facts are collected, where print drops its text.
void ReportOutput::print_line(std::string_view line)
{
    write(line);
}

void ReportOutput::begin_again()
{
    // The next pass finds every fact again.
    if (facts_ != nullptr)
        *facts_ = ReportFacts{};
    // After 120 printed bytes, a new pass that prints 50 and then 100 loses the first 50 and 70 of
    // the next.
    to_skip_ = printed_;
    printed_ = 0;
    silenced_ = false;
    holding_ = false;
    held_.clear();
}

void ReportOutput::write(std::string_view text)
{
    std::uint64_t skipped = std::min<std::uint64_t>(to_skip_, text.size());
    to_skip_ -= skipped;
    text.remove_prefix(static_cast<std::size_t>(skipped));
    // Skipped bytes count as printed, so `printed_` stays the position in the report.
    printed_ += skipped;
    if (text.empty())
        return;
    printed_ += text.size();
    std::fwrite(text.data(), 1, text.size(), stream_);
}
