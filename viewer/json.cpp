/*
 * Appends JSON to the caller's string as each call comes, with has_values_ as a stack of the open
 * brackets and after_key_ telling separate() to leave out the comma. Keys and values alike pass
 * through separate() before they write. The caller keeps the order: a key is followed by its
 * value, and an opening by its own closing. string() and is_utf8() both step by sequence_length(),
 * so they agree on what is well-formed.
 */
#include "viewer/json.h"

#include <array>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unasked, so `text` must not be empty; both callers loop on that.
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A stray 0x80 got length 2 above and is refused here, as are 0xC0 and 0xC1, which could only
    // start overlong forms.
    if (lead < 0xC2 || lead > 0xF4 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    // The second byte's range shuts out overlong forms, surrogates and
    // values above U+10FFFF.
    unsigned char second = byte(1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

}  // namespace

bool is_utf8(std::string_view text)
{
    while (!text.empty()) {
        std::size_t length = sequence_length(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

void JsonWriter::open(char bracket)
{
    // Marks the enclosing bracket as holding a value before the new one gets its own entry.
    separate();
    out_ += bracket;
    has_values_.push_back(false);
}

void JsonWriter::close(char bracket)
{
    out_ += bracket;
    has_values_.pop_back();
}

void JsonWriter::separate()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_values_.empty())
        return;
    if (has_values_.back())
        out_ += ',';
    has_values_.back() = true;
}

void JsonWriter::key(std::string_view name)
{
    string(name);
    out_ += ':';
    // Set after string(), whose separate() would otherwise take the name for a value and leave out
    // its comma.
    after_key_ = true;
}

void JsonWriter::string(std::string_view text)
{
    separate();
    out_ += '"';
    while (!text.empty()) {
        std::size_t length = sequence_length(text);
        if (length == 0) {
            out_ += "\xEF\xBF\xBD";
            // One byte only, so that a sound character right after a broken lead byte is kept.
            text.remove_prefix(1);
            continue;
        }
        char c = text[0];
        if (length > 1) {
            out_.append(text.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
            out_ += escape.data();
        } else {
            out_ += c;
        }
        text.remove_prefix(length);
    }
    out_ += '"';
}

void JsonWriter::number(std::int64_t value)
{
    separate();
    out_ += std::to_string(value);
}

void JsonWriter::unsigned_number(std::uint64_t value)
{
    separate();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value)
{
    separate();
    out_ += value ? "true" : "false";
}

void JsonWriter::null()
{
    separate();
    out_ += "null";
}

std::string hex_bytes(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // Shifted as unsigned: 0xE8 gives 14 and 8, thus "e8", where a signed char could index
        // below zero.
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0F];
    }
    return hex;
}
