// Whether the key that restores a file is the one that scrambled it, told
// from the restored image data alone, so that the scrambled form carries no
// trace of the key. The image data of a PNG file (its IDAT data, chunk after
// chunk) is one zlib stream: a header naming deflate with a window of at most
// 32 KiB, check bits and no preset dictionary; deflate data whose first byte
// out is the filter type (0 to 4) of the first row; an Adler-32 of the rows.
// Restored with another key, its first bytes are something else.
//
// Where that cannot serve (the image data did not start so when it was
// scrambled), the marker carries a check value of the key instead (marker.h).
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Only the start of the image data is looked at, so that the check costs
// nothing on a large file; a wrong key shows within a few bytes.
inline constexpr std::size_t KEY_CHECK_BYTES = 4096;
// The key starts again at its byte 0 in every IDAT chunk, so the start of
// image data cut into chunks of a few bytes may meet some key bytes seldom or
// never. Where one of them meets fewer than this many of the first
// KEY_CHECK_BYTES, the whole stream is looked at, up to its end.
inline constexpr std::size_t KEY_BYTE_CHECK_BYTES = KEY_CHECK_BYTES / 16;

// The key's check value: the top 24 bits of the CRC-32 of its four bytes. On
// four bytes the CRC is one-to-one, so exactly 255 of the 2^32 - 1 other keys
// share a key's value; each of them differs from it in three bytes or more,
// and in its first two bytes so that no zlib header that PNG allows stays one
// (key_check_test proves both), so a marker that carries the value and whose
// image data is judged too lets no wrong key through.
std::uint32_t key_check_value(std::span<const std::uint8_t, 4> key);

// Looks at the first KEY_CHECK_BYTES of restored image data, or at all there
// is, or at the whole stream where those bytes try a key byte too seldom. A
// mismatch is found only on evidence: a header that does not fit, data that
// zlib refuses (an Adler-32 that is wrong included, when the stream ends within
// those bytes), a first row whose filter type is above 4, or, in a file that
// ends with IEND, image data shorter than KEY_CHECK_BYTES that ends before its
// stream does. libpng refuses all of these too, but for a wrong Adler-32 after
// the last row, which it only warns of. Image data of a file cut short, or no
// image data at all, is judged on what there is. A scrambling pass runs the
// same check on the image data it reads, so that a file whose data would be
// refused with the right key gets a marker that tells a restore to rely on the
// check value instead.
class KeyCheck {
public:
    KeyCheck() = default;
    ~KeyCheck();
    KeyCheck(const KeyCheck&) = delete;
    KeyCheck& operator=(const KeyCheck&) = delete;

    // The marker was written or dropped: the IDAT data from here on is the image data.
    void start();
    // The next IDAT data bytes in the clear: as read when scrambling, as
    // written when restoring; ignored before start() and once the verdict is
    // in. The first of them takes key byte `key_index` (0 to 3).
    void add(std::span<const std::uint8_t> bytes, std::size_t key_index);
    // The file ended with its IEND chunk, so all the image data has been
    // added: data shorter than KEY_CHECK_BYTES must hold a whole stream.
    void finish();
    bool mismatch() const { return state_ == State::MISMATCH; }

private:
    // DONE: looked at all there is to look at, no mismatch found.
    enum class State { IDLE, CHECKING, MISMATCH, DONE };

    void end(State verdict);
    void inflate_more(std::span<const std::uint8_t> bytes);

    State state_ = State::IDLE;
    bool inflating_ = false;  // stream_ holds zlib's state, to be ended
    bool first_row_seen_ = false;
    std::size_t seen_ = 0;  // restored bytes looked at so far
    // Of the first KEY_CHECK_BYTES, how many each key byte took.
    std::array<std::size_t, 4> per_key_byte_ = {};
    bool whole_stream_ = false;  // they tried a key byte too seldom
    std::array<std::uint8_t, 2> header_ = {};
    z_stream stream_ = {};
};
