// lumvex -j: JSON text (RFC 8259) written into a string, one value at a time,
// so that a report becomes one line that any strict parser reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether `text` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF, no sequence cut off.
bool is_utf8(std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The name of the next member of the object being written.
    void key(std::string_view name);

    // A string from UTF-8 text; a byte that is not part of a well-formed
    // sequence comes out as U+FFFD, so that the text is valid whatever it held.
    void string(std::string_view text);
    void number(std::int64_t value);
    void unsigned_number(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A member of the object being written: its name, then its value.
    void string_member(std::string_view name, std::string_view text)
    {
        key(name);
        string(text);
    }
    void number_member(std::string_view name, std::int64_t value)
    {
        key(name);
        number(value);
    }
    void unsigned_member(std::string_view name, std::uint64_t value)
    {
        key(name);
        unsigned_number(value);
    }
    void boolean_member(std::string_view name, bool value)
    {
        key(name);
        boolean(value);
    }

private:
    void open(char bracket);
    void close(char bracket);
    // Before a value: the comma after the one before it, unless it follows a key.
    void separate();

    std::string& out_;
    // One entry per open object or array: whether a value was written in it.
    std::vector<bool> has_values_;
    bool after_key_ = false;
};

// Two lower-case hexadecimal digits per byte: a name given losslessly
// whatever its bytes ("file_bytes").
std::string hex_bytes(std::string_view bytes);
