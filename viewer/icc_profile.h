// The parts of an ICC colour profile that a PNG decoder (libpng) checks
// before it uses the profile of an iCCP chunk: its size, its header (the
// signature, the class, the colour space against the image's colour type,
// the connection space, the rendering intent and the D50 illuminant) and
// its tag table, every tag inside the profile and starting on four bytes.
// The profile arrives as it is inflated, in pieces; only its 132-byte
// header and one tag entry are kept.
#pragma once

#include "viewer/findings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class ProfileCheck {
public:
    // A new profile for an image of `color_type`, or of an unknown one (-1).
    void start(int color_type);
    // The next inflated bytes. True once the profile is whole or a finding
    // is made: the rest is not needed.
    bool take(std::span<const std::uint8_t> bytes);
    // The first fault found, a whole line, or null.
    const char* finding() const { return first_.text(); }
    // The size the profile's first four bytes give, once they have come.
    std::uint32_t size() const { return size_; }

private:
    void check_header();
    void check_tag();

    int color_type_ = -1;
    std::uint32_t size_ = 0;
    std::uint64_t received_ = 0;
    std::array<std::uint8_t, 132> header_{};
    std::uint32_t tag_count_ = 0;
    std::uint32_t tags_checked_ = 0;
    std::array<std::uint8_t, 12> tag_{};
    std::size_t tag_bytes_ = 0;
    FirstFinding first_;
};
