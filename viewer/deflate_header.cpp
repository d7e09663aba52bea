#include "viewer/deflate_header.h"

#include <array>
#include <tuple>

namespace {

// Bits in the order deflate packs them: the lowest bit of each byte first.
class BitReader {
public:
    BitReader(std::span<const std::uint8_t> bytes, unsigned first_bit)
        : bytes_(bytes), position_(first_bit)
    {
    }
    // The next `count` bits (at most 16) as a number, low bit first; false
    // when the bytes end first.
    bool take(unsigned count, unsigned& value)
    {
        if (position_ + count > bytes_.size() * 8)
            return false;
        value = 0;
        for (unsigned i = 0; i < count; ++i, ++position_)
            value |= ((bytes_[position_ / 8] >> (position_ % 8)) & 1U) << i;
        return true;
    }
    // Passes over the rest of the byte being read.
    void to_byte_boundary() { position_ = (position_ + 7) / 8 * 8; }
    // Whole bytes taken so far.
    std::size_t bytes_taken() const { return (position_ + 7) / 8; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

constexpr unsigned LONGEST_CODE = 15;
// Codes of each length from 0 (no code) to the longest.
using LengthCounts = std::array<unsigned, 16>;
static_assert(std::tuple_size_v<LengthCounts> == LONGEST_CODE + 1);
constexpr unsigned MOST_LITERAL_LENGTH_CODES = 286;
constexpr unsigned MOST_DISTANCE_CODES = 30;
constexpr unsigned END_OF_BLOCK = 256;
// The order in which the code length code's lengths are stored.
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// Whether the lengths make a complete prefix code: no code left unused and
// none given twice. An empty or incomplete one zlib takes in places; here it
// is never sound.
bool complete(std::span<const std::uint8_t> lengths)
{
    LengthCounts count{};
    for (std::uint8_t length : lengths)
        ++count[length];
    long left = 1;
    for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
        left = left * 2 - static_cast<long>(count[length]);
        if (left < 0)
            return false;
    }
    return left == 0;
}

// A canonical prefix code, decoded a bit at a time: enough for the few
// hundred symbols of a header.
class PrefixCode {
public:
    explicit PrefixCode(std::span<const std::uint8_t> lengths)
    {
        for (std::uint8_t length : lengths)
            ++count_[length];
        // Where the symbols of each length begin, in order of length.
        LengthCounts offset{};
        unsigned next = 0;
        for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
            offset[length] = next;
            next += count_[length];
        }
        for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
            if (lengths[symbol] != 0)
                symbols_[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
        }
    }
    // False when the bits end first; a complete code always finds a symbol.
    bool decode(BitReader& bits, unsigned& symbol) const
    {
        unsigned code = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
            unsigned bit = 0;
            if (!bits.take(1, bit))
                return false;
            code |= bit;
            unsigned here = count_[length];
            if (code - first < here) {
                symbol = symbols_[index + code - first];
                return true;
            }
            index += here;
            first = (first + here) << 1;
            code <<= 1;
        }
        return false;
    }

private:
    LengthCounts count_{};
    std::array<std::uint16_t, MOST_LITERAL_LENGTH_CODES + MOST_DISTANCE_CODES> symbols_{};
};

BlockHeaderVerdict judge_dynamic(BitReader& bits)
{
    unsigned literal_codes = 0, distance_codes = 0, length_codes = 0;
    if (!bits.take(5, literal_codes) || !bits.take(5, distance_codes) ||
        !bits.take(4, length_codes))
        return BlockHeaderVerdict::NEED_MORE;
    literal_codes += 257;
    distance_codes += 1;
    length_codes += 4;
    if (literal_codes > MOST_LITERAL_LENGTH_CODES || distance_codes > MOST_DISTANCE_CODES)
        return BlockHeaderVerdict::NOT_SOUND;

    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < length_codes; ++i) {
        unsigned length = 0;
        if (!bits.take(3, length))
            return BlockHeaderVerdict::NEED_MORE;
        code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(length);
    }
    if (!complete(code_lengths))
        return BlockHeaderVerdict::NOT_SOUND;
    const PrefixCode code_length_code(code_lengths);

    std::array<std::uint8_t, MOST_LITERAL_LENGTH_CODES + MOST_DISTANCE_CODES> lengths{};
    const unsigned total = literal_codes + distance_codes;
    for (unsigned have = 0; have < total;) {
        unsigned symbol = 0;
        if (!code_length_code.decode(bits, symbol))
            return BlockHeaderVerdict::NEED_MORE;
        if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        // 16 repeats the last length 3 to 6 times; 17 and 18 give zeros.
        unsigned extra = 0;
        std::uint8_t repeated = 0;
        unsigned copies = 0;
        if (symbol == 16) {
            if (have == 0)
                return BlockHeaderVerdict::NOT_SOUND;
            if (!bits.take(2, extra))
                return BlockHeaderVerdict::NEED_MORE;
            repeated = lengths[have - 1];
            copies = 3 + extra;
        } else if (symbol == 17) {
            if (!bits.take(3, extra))
                return BlockHeaderVerdict::NEED_MORE;
            copies = 3 + extra;
        } else {
            if (!bits.take(7, extra))
                return BlockHeaderVerdict::NEED_MORE;
            copies = 11 + extra;
        }
        if (have + copies > total)
            return BlockHeaderVerdict::NOT_SOUND;
        for (; copies > 0; --copies)
            lengths[have++] = repeated;
    }
    std::span<const std::uint8_t> all(lengths.data(), total);
    if (lengths[END_OF_BLOCK] == 0 || !complete(all.first(literal_codes)) ||
        !complete(all.subspan(literal_codes)))
        return BlockHeaderVerdict::NOT_SOUND;
    return BlockHeaderVerdict::SOUND;
}

}  // namespace

BlockHeader judge_block_header(std::span<const std::uint8_t> bytes, unsigned first_bit)
{
    BitReader bits(bytes, first_bit);
    BlockHeader header;
    unsigned final = 0, type = 0;
    if (!bits.take(1, final) || !bits.take(2, type))
        return header;
    header.final = final != 0;
    switch (type) {
    case 0: {
        header.stored = true;
        unsigned length = 0, complement = 0;
        bits.to_byte_boundary();
        if (!bits.take(16, length) || !bits.take(16, complement))
            return header;
        // zlib: "invalid stored block lengths".
        if ((length ^ complement) != 0xFFFF) {
            header.verdict = BlockHeaderVerdict::NOT_SOUND;
            break;
        }
        header.stored_length = static_cast<std::uint16_t>(length);
        header.stored_header_size = bits.bytes_taken();
        header.verdict = BlockHeaderVerdict::SOUND;
        break;
    }
    case 1:
        // The fixed codes are complete; the inflater refuses their two
        // literal/length codes and two distance codes that stand for nothing.
        header.verdict = BlockHeaderVerdict::SOUND;
        break;
    case 2: header.verdict = judge_dynamic(bits); break;
    default: header.verdict = BlockHeaderVerdict::NOT_SOUND; break;
    }
    return header;
}
