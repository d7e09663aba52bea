// lumvex -k: would a decoder accept the file, and if not, why. FileCheck
// judges the whole file from the chunks that the walk (report.h) reads, in
// file order: the CRC of every chunk, the header's fields, the order of the
// critical chunks, the ancillary chunks (ancillary_chunks.h), the image data
// (image_data.h) and the animation with each frame's data (animation.h).
// Each finding is one line; a chunk's findings follow what the report shows
// of that chunk.
#pragma once

#include "png/chunk_type.h"
#include "viewer/ancillary_chunks.h"
#include "viewer/animation.h"
#include "viewer/findings.h"
#include "viewer/image_data.h"
#include "viewer/inflater_choice.h"
#include "viewer/report.h"

#include <cstdint>
#include <optional>
#include <span>

class FileCheck : public ChunkListener {
public:
    // A `quiet` check prints nothing: its findings are counted, and the
    // first of them is kept for first_finding(). `choice` says how each
    // stream of image data is read.
    FileCheck(ReportOutput& output, const InflaterChoice& choice, bool quiet = false);

    bool wants_data() const override { return true; }
    // A chunk's length and type have been read. A finding about the image
    // data as a whole, due when the IDAT chunks end, is printed at once.
    void begin_chunk(const char (&type)[5], std::int32_t length) override;
    // The fields of a header chunk, whose 13 data bytes they are.
    void add_header(const ImageHeader& header) override;
    // The next bytes of the chunk's data.
    void add_data(std::span<const std::uint8_t> bytes) override;
    // The chunk's stored CRC has been read; `whole` is false when the input
    // ended before it (or the length could not be followed).
    void end_chunk(std::uint32_t stored_crc, bool whole) override;

    // Whether the chunk that ended was whole and its stored CRC is the one
    // its type and data give.
    bool crc_matched() const { return crc_matched_; }
    // Prints the findings of the chunk that ended, after its lines.
    void print_findings() { findings_.print_pending(); }
    // Whether the last chunk was IEND, which alone ends the check.
    bool at_iend() const { return type_is(type_, IEND_NAME); }
    // The walk is over: at IEND, followed by `bytes_after` bytes, or
    // (`at_end` false) where the input ended. Prints what is left, then "No
    // errors" or the count, and returns the count.
    int finish(bool at_end, std::uint64_t bytes_after);
    // The first finding printed so far (or, quiet, that would have been),
    // with its line end; nullptr before the first.
    const char* first_finding() const { return findings_.first(); }
    // The walk ends early: a stream that ISA-L reads is given up.
    void give_up_open_stream() { image_data_.give_up_if_isal(); }
    // The stream that ISA-L gave up on, which the next pass reads with zlib.
    std::optional<std::uint64_t> given_up() const { return image_data_.given_up(); }

private:
    template <typename... Values>
    void add(const char* format, Values... values)
    {
        findings_.add(format, values...);
    }
    void check_header(const ImageHeader& header);
    void check_palette();
    void check_image_data_start();
    void end_image_data();
    AnimationContext animation_context() const;

    // The chunk being read.
    char type_[5] = {};
    std::int32_t length_ = 0;
    std::uint32_t crc_ = 0;
    long chunk_index_ = -1;
    bool crc_matched_ = false;
    bool animation_chunk_ = false;
    Findings findings_;
    // The input ended inside a chunk, or a length cannot be followed: the
    // rest of the file cannot be found, and no more findings are made.
    bool stopped_ = false;

    // What the chunks so far have shown.
    bool header_valid_ = false;
    ImageHeader header_{};
    bool palette_seen_ = false;
    std::uint32_t palette_entries_ = 0;  // of a PLTE that can be read
    bool idat_seen_ = false;
    bool in_idat_run_ = false;
    bool scrambled_ = false;
    AncillaryChunkCheck ancillary_;

    // The image data of the IDAT chunks, then of each frame in turn.
    ImageDataCheck image_data_;
    bool idat_stream_ = false;  // image_data_ holds the IDAT chunks' stream
    AnimationCheck animation_;
};
