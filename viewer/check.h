// lumvex -k: would a decoder accept the file, and if not, why. The check is
// fed the chunks that show_chunk walks, in file order, and so never reads
// the file itself: the CRC of every chunk, the header's fields, the order of
// the critical chunks, and the image data, inflated through a fixed buffer
// and walked row by row without being kept. Each finding is one line; a
// chunk's findings follow what the report shows of that chunk.
#pragma once

#include "viewer/report.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct z_stream_s;

class ChunkCheck {
public:
    // A `quiet` check prints nothing: its findings are counted, and the
    // first of them is kept for first_finding().
    explicit ChunkCheck(bool quiet = false);
    ~ChunkCheck();
    ChunkCheck(const ChunkCheck&) = delete;
    ChunkCheck& operator=(const ChunkCheck&) = delete;

    // A chunk's length and type have been read. A finding about the image
    // data as a whole, due when the IDAT chunks end, is printed at once.
    void begin_chunk(const char (&type)[5], std::int32_t length);
    // The fields of a header chunk, whose 13 data bytes they are.
    void add_header(const ImageHeader& header);
    // The next bytes of the chunk's data.
    void add_data(std::span<const std::uint8_t> bytes);
    // The chunk's stored CRC has been read; `whole` is false when the input
    // ended before it (or the length could not be followed).
    void end_chunk(std::uint32_t stored_crc, bool whole);
    // Prints the findings of the chunk that ended, after its lines.
    void print_findings();
    // The walk is over: at a chunk taken as IEND, followed by `bytes_after`
    // bytes, or (`at_end` false) where the input ended. Prints what is left,
    // then "No errors" or the count, and returns the count.
    int finish(bool at_end, std::uint64_t bytes_after);
    // The first finding printed so far (or, quiet, that would have been),
    // with its line end; nullptr before the first.
    const char* first_finding() const;

private:
    struct Finding {
        char text[160];
    };
    struct InflateEnd {
        void operator()(z_stream_s* stream) const;
    };
    enum class ImageData { unchecked, inflating, ended, done };

    // A finding of the chunk being read, printed after its lines; or one
    // printed at once. Each takes a fixed text, or a printf format and its values.
    void add(const char* text);
    template <typename... Values>
    void add(const char* format, Values... values);
    void print_now(const char* text);
    template <typename... Values>
    void print_now(const char* format, Values... values);
    // Every finding that is counted goes out through here.
    void print_finding(const char* text);
    void check_header(const ImageHeader& header);
    void check_palette();
    void check_image_data_start();
    void start_image_data();
    void end_image_data();
    void inflate_data(std::span<const std::uint8_t> bytes);
    void take_rows(const std::uint8_t* bytes, std::size_t size);
    bool begin_next_row();
    bool image_complete() const;
    bool type_is(const char* name) const;

    // The chunk being read.
    char type_[5] = {};
    std::int32_t length_ = 0;
    std::uint32_t crc_ = 0;
    long chunk_index_ = -1;
    std::array<Finding, 16> pending_{};
    std::size_t pending_count_ = 0;
    int errors_ = 0;
    bool quiet_ = false;
    Finding first_{};
    // The input ended inside a chunk, or a length cannot be followed: the
    // rest of the file cannot be found, and no more findings are made.
    bool stopped_ = false;

    // What the chunks so far have shown.
    bool header_valid_ = false;
    ImageHeader header_{};
    bool palette_seen_ = false;
    bool idat_seen_ = false;
    bool in_idat_run_ = false;
    bool scrambled_ = false;

    // The image data: the zlib stream of all IDAT data, inflated through
    // `output_`, its Adler-32 computed here and compared with the stream's.
    ImageData image_data_ = ImageData::unchecked;
    std::unique_ptr<z_stream_s, InflateEnd> stream_;
    std::unique_ptr<std::uint8_t[]> output_;
    std::uint32_t adler_ = 0;
    std::uint32_t last_input_ = 0;  // the last four bytes of IDAT data inflated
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
