// One zlib stream of image data, as the IDAT chunks of an image or the fdAT
// chunks of an animation's frame carry it: inflated through a fixed buffer
// and walked row by row, pass by pass, without being kept. It must inflate to
// exactly the rows of its rectangle (a filter-type byte of 0 to 4 and the
// pixels of each; in an indexed image, every pixel an index of the palette),
// end with the Adler-32 of them and have nothing after it.
//
// The pass's InflaterChoice says how each stream is read. zlib is driven as
// libpng drives it: with the window the stream's header names, and where that
// window is under 32 KiB, in libpng's pieces (8 KiB of a chunk's data at a
// time, a row of output at a time), since which distances reach back then
// depends on them. A stream that ISA-L reads holds back what the report
// prints from the stream's start: its first finding of any kind gives the
// stream up, for the next pass to read with zlib.
#pragma once

#include "viewer/findings.h"
#include "viewer/inflate.h"
#include "viewer/inflater_choice.h"
#include "viewer/report.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What a stream is checked against: its rectangle in the header's format,
// and for an indexed image, how many entries the palette has (0: no palette
// to hold the pixels to).
struct StreamImage {
    ImageHeader header;  // with the stream's width and height
    std::uint32_t palette_entries = 0;
};

class ImageDataCheck {
public:
    ImageDataCheck(Findings& findings, const InflaterChoice& choice);

    // Begins the next stream. Each finding begins with `prefix` ("Image data
    // error: "); the chunks that hold it are named `chunk_name` ("IDAT", or
    // "fdAT", whose data after its sequence number is the stream's). Called
    // once the first such chunk's length and type are read, before its data.
    void start(const StreamImage& image, const char* prefix, const char* chunk_name);
    // The next bytes of the stream, from the chunk being read.
    void add(std::span<const std::uint8_t> bytes);
    // The chunk that held the last bytes has ended.
    void end_chunk();
    // The chunks that hold the stream have ended; a stream still inflating
    // is found cut off, printed at once unless `quiet` (the walk stopped).
    void end(bool quiet);
    // A stream that ISA-L reads, not ended yet, is given up.
    void give_up_if_isal();
    // Whether a stream was started and has not been ended.
    bool open() const { return state_ != State::IDLE; }
    // The stream that ISA-L gave up on, counted from 0 in file order.
    std::optional<std::uint64_t> given_up() const { return given_up_; }

private:
    enum class State { IDLE, INFLATING, ENDED, DONE };

    template <typename... Values>
    void add_finding(const char* format, Values... values);
    void give_up();
    void inflate(std::span<const std::uint8_t> bytes);
    std::size_t next_call_size() const;
    void take_rows(const std::uint8_t* bytes, std::size_t size);
    bool begin_next_row();
    void end_row();
    void check_palette_indexes(const std::uint8_t* row);
    bool image_complete() const;

    Findings& findings_;
    const InflaterChoice& choice_;
    Inflater zlib_;
    Inflater isal_;
    Inflater* inflater_ = &zlib_;
    StreamReading reading_ = StreamReading::ZLIB;
    std::uint64_t streams_ = 0;  // started so far
    std::optional<std::uint64_t> given_up_;
    std::unique_ptr<std::uint8_t[]> output_;
    State state_ = State::IDLE;
    const char* prefix_ = "";
    const char* chunk_name_ = "";
    StreamImage image_{};
    std::uint32_t adler_ = 0;
    bool filter_error_seen_ = false;

    // libpng's pieces, where the window is small: the first byte tells.
    bool header_seen_ = false;
    bool in_pieces_ = false;
    std::vector<std::uint8_t> piece_;
    std::uint32_t chunk_bytes_ = 0;  // of the stream in the chunk being read

    // Where the inflated bytes are in the image: which pass (-1 before the
    // first row), how many rows of it are still to come, the row in
    // progress (counted from 1), its pixels and its bytes still to come.
    int pass_ = -1;
    std::uint32_t pass_rows_ = 0;
    std::uint32_t rows_left_ = 0;
    std::uint32_t row_number_ = 0;
    std::uint64_t row_pixels_ = 0;
    std::uint64_t row_size_ = 0;
    std::uint64_t row_left_ = 0;

    // The rows of an indexed image, rebuilt from their filters to read the
    // pixels: the row in progress with its filter type, and the one before.
    bool indexes_checked_ = false;
    std::uint8_t row_filter_ = 0;
    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> previous_row_;
};
