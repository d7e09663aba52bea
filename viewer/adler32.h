// Adler-32, the checksum at the end of a zlib stream (RFC 1950): the check
// computes it over the image data it inflates, at memory speed, because
// zlib's own would cost more than reading the file.
#pragma once

#include <cstdint>
#include <span>

// The value before any byte.
inline constexpr std::uint32_t ADLER_START = 1;

// The checksum after `bytes`, with vector code where the processor has AVX2.
std::uint32_t adler_add_block(std::uint32_t adler, std::span<const std::uint8_t> bytes);

// The same for every processor, sixteen bytes per step.
std::uint32_t adler_add_block_portable(std::uint32_t adler, std::span<const std::uint8_t> bytes);
