// One zlib stream of image data, as the IDAT chunks of an image or the fdAT
// chunks of an animation's frame carry it: inflated through a fixed buffer
// and walked row by row, pass by pass, without being kept. It must inflate to
// exactly the rows of its rectangle (a filter-type byte of 0 to 4 and the
// pixels of each), end with the Adler-32 of them and have nothing after it.
#pragma once

#include "viewer/findings.h"
#include "viewer/inflate.h"
#include "viewer/report.h"

#include <cstdint>
#include <memory>
#include <span>

class ImageDataCheck {
public:
    ImageDataCheck(Findings& findings, InflateBackend backend);

    // Begins a stream of `width` x `height` pixels in the header's format and
    // interlace. Each finding begins with `prefix` ("Image data error: "); the
    // chunks that hold the stream are of type `holder` ("IDAT").
    void start(const ImageHeader& header, std::uint32_t width, std::uint32_t height,
               const char* prefix, const char* holder);
    // The next bytes of the stream.
    void add(std::span<const std::uint8_t> bytes);
    // The chunks that hold the stream have ended; a stream still inflating
    // is found cut off, printed at once unless `quiet`.
    void end(bool quiet);
    // Whether a stream was started and has not been ended.
    bool open() const { return state_ == State::inflating || state_ == State::ended; }

private:
    enum class State { idle, inflating, ended, done };

    template <typename... Values>
    void add_finding(const char* format, Values... values);
    void take_rows(const std::uint8_t* bytes, std::size_t size);
    bool begin_next_row();
    bool image_complete() const;

    Findings& findings_;
    Inflater inflater_;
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
