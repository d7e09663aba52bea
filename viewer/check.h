// lumvex -k: would a decoder accept the file, and if not, why. The check is
// fed the chunks that show_chunk walks, in file order, and reads the file
// itself only to read a stream of image data again (image_data.h): the CRC
// of every chunk, the header's fields, the order of the critical chunks, the image data (image_data.h) and the animation
// chunks with each frame's data (animation.h). Each finding is one line; a
// chunk's findings follow what the report shows of that chunk.
#pragma once

#include "viewer/animation.h"
#include "viewer/chunk_rules.h"
#include "viewer/findings.h"
#include "viewer/image_data.h"
#include "viewer/inflate.h"
#include "viewer/report.h"

#include <cstdint>
#include <cstdio>
#include <span>

class ChunkCheck {
public:
    // A `quiet` check prints nothing: its findings are counted, and the
    // first of them is kept for first_finding().
    // `fast_from`: the inflated size of image data from which `backend` runs
    // (see ImageDataCheck); zlib inflates smaller streams.
    explicit ChunkCheck(InflateBackend backend = fastest_inflate_backend(), bool quiet = false,
                        std::uint64_t fast_from = 0);
    ~ChunkCheck();
    ChunkCheck(const ChunkCheck&) = delete;
    ChunkCheck& operator=(const ChunkCheck&) = delete;

    // The file the chunks are read from, for image data to be read again
    // (ImageDataCheck::read_again_from); call before the first chunk.
    void read_again_from(std::FILE* input) { image_data_.read_again_from(input); }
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
    const char* first_finding() const { return findings_.first(); }

private:
    // A finding of the chunk being read, printed after its lines; or one
    // printed at once. Each takes a fixed text, or a printf format and its values.
    void add(const char* text);
    template <typename... Values>
    void add(const char* format, Values... values);
    void print_now(const char* text);
    template <typename... Values>
    void print_now(const char* format, Values... values);
    void check_header(const ImageHeader& header);
    void check_palette();
    void check_image_data_start();
    void end_image_data();
    AnimationContext animation_context() const;
    bool type_is(const char* name) const;

    // The chunk being read.
    char type_[5] = {};
    std::int32_t length_ = 0;
    std::uint32_t crc_ = 0;
    long chunk_index_ = -1;
    bool animation_chunk_ = false;
    Findings findings_;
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
    // Where the ancillary chunks stand, how long they are, what they hold.
    ChunkRules rules_;

    // The image data of the IDAT chunks, then of each frame in turn.
    ImageDataCheck image_data_;
    bool idat_stream_ = false;  // image_data_ holds the IDAT chunks' stream
    AnimationCheck animation_;
};
