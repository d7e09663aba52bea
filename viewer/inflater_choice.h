// Which inflater reads each stream of image data in a pass of lumvex -k, the
// one place that decides it. zlib's verdict is the one reported; ISA-L may
// only shorten the way to it. The first pass over a file reads its large
// streams with ISA-L, where the file can be read again and ISA-L loads, and
// holds back what it prints from each such stream's start until ISA-L
// vouches for the stream (report_output.h). Where ISA-L gives up on one, the
// first pass ends, and a second pass reads the file again: the streams before
// that one are judged already (ISA-L vouched for them), zlib reads the rest.
#pragma once

#include <cstdint>

// How a stream of image data is read in a pass.
enum class StreamReading {
    ZLIB,    // inflated by zlib, which reports what it finds
    ISAL,    // inflated by ISA-L, which vouches for the stream or gives up on it
    JUDGED,  // not inflated: an earlier pass found it sound
};

// Image data that inflates to less goes to zlib: loading ISA-L costs about
// what it saves over zlib on 256 KiB, so from twice that it is clearly ahead.
// A test build sets it to 0, so that ISA-L reads every stream it can.
#ifdef LUMVEX_ISAL_FROM_INFLATED_BYTES
inline constexpr std::uint64_t ISAL_FROM_INFLATED_BYTES = LUMVEX_ISAL_FROM_INFLATED_BYTES;
#else
inline constexpr std::uint64_t ISAL_FROM_INFLATED_BYTES = std::uint64_t{512} * 1024;
#endif

class InflaterChoice {
public:
    // The first pass: ISA-L for the streams that inflate to `isal_from`
    // bytes or more where the file can be `read_again`, zlib for the rest.
    static InflaterChoice first_pass(bool read_again, std::uint64_t isal_from);
    // The pass after one that gave up on stream `given_up` (counted from 0
    // in file order): zlib for that stream and every later one.
    static InflaterChoice second_pass(std::uint64_t given_up);

    // How stream `index` is read, which inflates to `inflated_size` bytes
    // (or more: the caller may stop counting at isal_from()).
    StreamReading reading(std::uint64_t index, std::uint64_t inflated_size) const;
    std::uint64_t isal_from() const { return isal_from_; }

private:
    bool isal_allowed_ = false;
    std::uint64_t isal_from_ = 0;
    std::uint64_t judged_before_ = 0;  // streams with a lower index are judged already
};
