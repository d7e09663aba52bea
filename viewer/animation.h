// The animation chunks of lumvex -k: acTL declares the animation and its
// number of frames; each frame has an fcTL, which places its rectangle on the
// canvas, and its image data, the IDAT chunks for a frame whose fcTL comes
// before them, else its own fdAT chunks; fcTL and fdAT chunks carry one
// sequence of numbers from 0. A frame's data is checked as the IDAT data
// is, against the frame's rectangle, with the same check object, which the
// IDAT chunks have left by the time the first fdAT chunk comes.
#pragma once

#include "png/stream.h"
#include "viewer/findings.h"
#include "viewer/image_data.h"
#include "viewer/report.h"

#include <array>
#include <cstdint>
#include <span>

// What the chunks before have shown, as far as the animation depends on it.
struct AnimationContext {
    const ImageHeader* header = nullptr;  // a valid header, or none
    bool idat_seen = false;
    bool data_readable = false;         // image data can be inflated (not scrambled)
    std::uint32_t palette_entries = 0;  // of a PLTE that can be read
};

class AnimationCheck {
public:
    AnimationCheck(Findings& findings, ImageDataCheck& image_data);

    // Whether a chunk of this type is one of the animation's.
    static bool is_animation_chunk(const char (&type)[5]);
    // An animation chunk's length and type have been read.
    void begin_chunk(const char (&type)[5], std::int32_t length, const AnimationContext& context);
    // The next bytes of the animation chunk's data.
    void add_data(std::span<const std::uint8_t> bytes);
    // At IEND: the last frame's data ends, and acTL's frame count is held
    // against the fcTL chunks found.
    void at_end();
    // The walk ended without IEND; the frame in progress is not judged when `quiet`.
    void stop(bool quiet);

private:
    enum class Kind { NONE, ACTL, FCTL, FDAT };

    void start_frame_data(const AnimationContext& context);
    void end_frame(bool quiet);
    void end_frame_data(bool quiet);
    void check_sequence(std::uint32_t number);
    void check_actl();
    void check_fctl();

    Findings& findings_;
    ImageDataCheck& image_data_;
    AnimationContext context_{};

    // The chunk being read.
    Kind kind_ = Kind::NONE;
    std::int32_t length_ = 0;
    std::array<std::uint8_t, FCTL_DATA_SIZE> fields_{};
    std::size_t fields_read_ = 0;
    bool counting_actl_ = false;  // the acTL whose frame count holds

    // acTL.
    bool any_actl_ = false;      // an acTL anywhere
    bool actl_seen_ = false;     // an acTL in its place
    bool actl_counted_ = false;  // and its frame count is to be held
    std::uint32_t frames_declared_ = 0;
    // fcTL.
    std::uint32_t fctl_count_ = 0;
    bool fctl_before_idat_ = false;
    bool missing_actl_said_ = false;
    std::uint32_t next_sequence_ = 0;
    // The frame in progress, of fdAT data: its rectangle, whether its data
    // is checked, and whether an fdAT chunk has come.
    bool frame_open_ = false;
    bool frame_checked_ = false;
    bool frame_has_data_ = false;
    std::uint32_t frame_number_ = 0;  // counted from 1, as the fcTL chunks
    std::uint32_t frame_width_ = 0;
    std::uint32_t frame_height_ = 0;
    char prefix_[48] = {};
};
