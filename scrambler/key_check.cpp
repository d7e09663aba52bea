#include "scrambler/key_check.h"

#include "png/crc32.h"
#include "png/stream.h"
#include "png/zlib_header.h"

#include <algorithm>

std::uint32_t key_check_value(std::span<const std::uint8_t, 4> key)
{
    return crc_finish(crc_add_block(crc_start(), key)) >> 8;
}

KeyCheck::~KeyCheck()
{
    if (inflating_)
        inflateEnd(&stream_);
}

void KeyCheck::start()
{
    if (state_ == State::IDLE)
        state_ = State::CHECKING;
}

void KeyCheck::end(State verdict)
{
    state_ = verdict;
    if (inflating_)
        inflateEnd(&stream_);
    inflating_ = false;
}

void KeyCheck::add(std::span<const std::uint8_t> bytes, std::size_t key_index)
{
    if (state_ != State::CHECKING)
        return;
    std::span<const std::uint8_t> rest;
    if (!whole_stream_) {
        const std::size_t window = std::min(bytes.size(), KEY_CHECK_BYTES - seen_);
        rest = bytes.subspan(window);
        bytes = bytes.first(window);
        for (std::size_t i = 0; i < per_key_byte_.size(); ++i) {
            // Of the bytes from key_index on, those that take key byte i.
            const std::size_t first = (i + 4 - key_index) % 4;
            per_key_byte_[i] += bytes.size() > first ? (bytes.size() - first + 3) / 4 : 0;
        }
    }
    if (bytes.empty())
        return;
    const std::size_t at = seen_;
    seen_ += bytes.size();
    for (std::size_t i = 0; at + i < header_.size() && i < bytes.size(); ++i)
        header_[at + i] = bytes[i];
    if ((at == 0 && zlib_first_byte_fault(header_[0]) != ZlibHeaderFault::NONE) ||
        (at < 2 && seen_ >= 2 && !zlib_header_fits(header_[0], header_[1]))) {
        end(State::MISMATCH);
        return;
    }
    if (!inflating_) {
        // Without the memory for zlib there is no evidence either way.
        if (inflateInit(&stream_) != Z_OK) {
            end(State::DONE);
            return;
        }
        inflating_ = true;
    }
    inflate_more(bytes);
    if (state_ != State::CHECKING || whole_stream_ || seen_ < KEY_CHECK_BYTES)
        return;
    if (std::ranges::all_of(per_key_byte_,
                            [](std::size_t count) { return count >= KEY_BYTE_CHECK_BYTES; })) {
        end(State::DONE);
        return;
    }
    whole_stream_ = true;
    add(rest, (key_index + bytes.size()) % 4);
}

void KeyCheck::finish()
{
    // Without image data the key changes nothing, so there is nothing to
    // refuse; data of KEY_CHECK_BYTES or more is judged on what was seen.
    if (state_ == State::CHECKING)
        end(seen_ > 0 && seen_ < KEY_CHECK_BYTES ? State::MISMATCH : State::DONE);
}

void KeyCheck::inflate_more(std::span<const std::uint8_t> bytes)
{
    // Only zlib's verdict and the first byte are wanted: the rows go nowhere,
    // and zlib keeps the window for back references itself.
    std::array<std::uint8_t, 4096> rows;
    // zlib only reads through next_in.
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        stream_.next_out = rows.data();
        stream_.avail_out = static_cast<uInt>(rows.size());
        const int result = inflate(&stream_, Z_NO_FLUSH);
        if (!first_row_seen_ && stream_.avail_out < rows.size()) {
            first_row_seen_ = true;
            if (rows[0] > LAST_FILTER_TYPE) {
                end(State::MISMATCH);
                return;
            }
        }
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            end(State::MISMATCH);
            return;
        }
        // The stream ended, its Adler-32 right; or zlib ran out of memory.
        if (result == Z_STREAM_END || result == Z_MEM_ERROR) {
            end(State::DONE);
            return;
        }
        // Z_BUF_ERROR: every byte taken and nothing more to give yet.
        if (result != Z_OK || (stream_.avail_in == 0 && stream_.avail_out > 0))
            return;
    }
}
