// The header of a deflate block (RFC 1951, 3.2.3 to 3.2.7) held to zlib's
// rules, for an inflater that takes more than zlib does: ISA-L inflates a
// block whose code lengths leave codes unused, which zlib refuses before it
// reads a symbol. A header is sound here only where zlib inflates it and
// every code it defines stands for a symbol; anything else (the rare sound
// forms included, such as a block without distance codes) is left to zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class BlockHeaderVerdict {
    SOUND,      // zlib reads the header, and no code of it is unused
    NOT_SOUND,  // zlib refuses it, or it is a form left to zlib
    NEED_MORE,  // the bytes end inside the header
};

struct BlockHeader {
    BlockHeaderVerdict verdict = BlockHeaderVerdict::NEED_MORE;
    bool final = false;  // BFINAL: the stream's last block
    bool stored = false;
    // A sound stored block: its length, and the bytes its header takes from
    // the first on, up to the byte boundary and its length's complement,
    // where its data begins.
    std::uint16_t stored_length = 0;
    std::size_t stored_header_size = 0;
};

// Reads the header that starts at bit `first_bit` (0 to 7) of `bytes`. A
// stored block is sound where its length's complement is its complement.
BlockHeader judge_block_header(std::span<const std::uint8_t> bytes, unsigned first_bit);

// The most bytes a header can take (a dynamic one, every code length of 7
// bits), and the bit it may start at.
inline constexpr std::size_t LONGEST_BLOCK_HEADER = 300;
