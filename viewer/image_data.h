// One zlib stream of image data, as the IDAT chunks of an image or the fdAT
// chunks of an animation's frame carry it: inflated through a fixed buffer
// and walked row by row, pass by pass, without being kept. It must inflate to
// exactly the rows of its rectangle (a filter-type byte of 0 to 4 and the
// pixels of each), end with the Adler-32 of them and have nothing after it.
//
// zlib's verdict is the one reported, whichever inflater runs. A valid stream
// inflates alike in both; a broken one may not (ISA-L takes some code tables
// zlib refuses and fails later, in other words). So where ISA-L inflates and
// the file can be read again, its first finding is not reported: the stream
// is read again from its first chunk with zlib up to where the walk is, and
// zlib goes on from there.
#pragma once

#include "viewer/findings.h"
#include "viewer/inflate.h"
#include "viewer/report.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

class ImageDataCheck {
public:
    // `backend` inflates the streams that inflate to `fast_from` bytes or
    // more (all of them for 0); zlib inflates the smaller ones, for which
    // loading ISA-L would cost more than it saves.
    ImageDataCheck(Findings& findings, InflateBackend backend, std::uint64_t fast_from = 0);

    // The file that the chunks come from, as show_chunk walks it. Where it is a
    // regular file, a stream that ISA-L finds fault with is read again from it
    // with zlib; elsewhere (a pipe) zlib inflates every stream. Without a file
    // the backend's findings stand.
    void read_again_from(std::FILE* input);

    // Begins a stream of `width` x `height` pixels in the header's format and
    // interlace. Each finding begins with `prefix` ("Image data error: "); the
    // chunks that hold the stream are of type `holder` ("IDAT", or "fdAT",
    // whose data after its 4-byte sequence number is the stream's). Called
    // once the first holder's length and type are read, before its data.
    void start(const ImageHeader& header, std::uint32_t width, std::uint32_t height,
               const char* prefix, const char* holder);
    // The next bytes of the stream.
    void add(std::span<const std::uint8_t> bytes);
    // The chunks that hold the stream have ended; a stream still inflating
    // is found cut off, printed at once unless `quiet`.
    void end(bool quiet);
    // The walk stops short of the stream's end: a stream that ISA-L inflates
    // without fault so far is judged by zlib now, as a zlib-only build would
    // have judged it, its findings printed at once when `at_once` (the chunk
    // the walk is in has been printed), else before the chunk's own.
    void settle(bool at_once);
    // Whether a stream was started and has not been ended.
    bool open() const { return state_ == State::inflating || state_ == State::ended; }

private:
    enum class State { idle, inflating, ended, done };

    template <typename... Values>
    void add_finding(const char* format, Values... values);
    void take_rows(const std::uint8_t* bytes, std::size_t size);
    bool begin_next_row();
    bool image_complete() const;
    void reset_rows();
    void inflate(std::span<const std::uint8_t> bytes);
    bool can_read_again() const;
    void read_again_with_zlib(std::size_t kept, bool at_once);

    Findings& findings_;
    Inflater fast_inflater_;
    Inflater zlib_inflater_;
    Inflater* inflater_ = &fast_inflater_;
    std::uint64_t fast_from_;
    // Where the stream can be read again: the file, the offset of its first
    // chunk, how many bytes of it the check has been given; and whether a
    // finding came out of the bytes given last.
    std::FILE* input_ = nullptr;
    bool input_seekable_ = false;
    long long first_chunk_ = -1;
    std::uint64_t given_ = 0;
    bool found_ = false;
    std::unique_ptr<std::uint8_t[]> output_;
    State state_ = State::idle;
    const char* prefix_ = "";
    const char* holder_ = "";
    // The rectangle: the header with the stream's width and height.
    ImageHeader image_{};
    std::uint32_t adler_ = 0;
    bool filter_error_seen_ = false;
    // Where the inflated bytes are in the image: which pass (-1 before the
    // first row), how many rows of it are still to come, the row in
    // progress (counted from 1) and its bytes still to come.
    int pass_ = -1;
    std::uint32_t pass_rows_ = 0;
    std::uint32_t rows_left_ = 0;
    std::uint32_t row_number_ = 0;
    std::uint64_t row_size_ = 0;
    std::uint64_t row_left_ = 0;
};
