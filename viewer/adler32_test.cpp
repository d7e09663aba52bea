/*
 * Holds both forms of the Adler-32 sum, the dispatching one and the portable one, against zlib's
 * adler32 as the reference. Random data covers lengths, alignments and continued sums, and a long
 * block of 0xFF covers the largest sums. Where the processor has no AVX2 both calls run the same
 * portable loop.
 */
#include "viewer/adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::uint32_t zlib_adler(std::uint32_t adler, const std::vector<std::uint8_t>& bytes,
                         std::size_t from, std::size_t size)
{
    return static_cast<std::uint32_t>(adler32(adler, bytes.data() + from, static_cast<uInt>(size)));
}

// The same size and seed give the same bytes, so a failure repeats.
std::vector<std::uint8_t> random_block(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

TEST(Adler32, KnownValues)
{
    const std::vector<std::uint8_t> wikipedia = {'W', 'i', 'k', 'i', 'p', 'e', 'd', 'i', 'a'};
    // The low half is 1 plus the nine letters' sum, 1 + 919 = 920 = 0x398.
    EXPECT_EQ(adler_add_block(ADLER_START, wikipedia), 0x11E60398u);
    EXPECT_EQ(adler_add_block(ADLER_START, {}), 1u);
}

// Every length around the vector form's group and run sizes, from every
// alignment, and in pieces: the same as zlib's, for both forms.
TEST(Adler32, AgreesWithZlibAtEveryLengthAndAlignment)
{
    const std::vector<std::uint8_t> bytes = random_block(70000, 3);
    for (std::size_t from : {0, 1, 7, 31}) {
        // Under 64 bytes adler_add_block takes the portable loop; from 64 on the vector form
        // leaves 0 to 31 bytes to it.
        for (std::size_t size = 0; size < 300; ++size) {
            std::span<const std::uint8_t> part(bytes.data() + from, size);
            std::uint32_t expected = zlib_adler(1, bytes, from, size);
            ASSERT_EQ(adler_add_block(ADLER_START, part), expected) << from << " " << size;
            ASSERT_EQ(adler_add_block_portable(ADLER_START, part), expected) << from << " " << size;
        }
        // 5552 bytes are one portable run and 32768 one vector run, 1024 groups of 32.
        for (std::size_t size : {5551, 5552, 5553, 32767, 32768, 32769, 65536, 69000}) {
            std::span<const std::uint8_t> part(bytes.data() + from, size);
            std::uint32_t expected = zlib_adler(1, bytes, from, size);
            EXPECT_EQ(adler_add_block(ADLER_START, part), expected) << from << " " << size;
            EXPECT_EQ(adler_add_block_portable(ADLER_START, part), expected) << from << " " << size;
        }
    }
    std::uint32_t pieces = ADLER_START;
    // Steps go 1, 4, 13, 40, 121, 364, 92 and so on, so short and long pieces continue each
    // other's value.
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 1001 + 1)
        pieces = adler_add_block(pieces,
                                 std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
    EXPECT_EQ(pieces, zlib_adler(1, bytes, 0, bytes.size()));
}

// All bytes 0xFF push every running sum to its largest: nothing may overflow.
TEST(Adler32, LargestBytesOverManyRuns)
{
    const std::vector<std::uint8_t> bytes(std::size_t{3} << 20, 0xFF);
    // 0xFFF0 is 65520, the largest remainder.
    std::uint32_t start = 0xFFF0FFF0u;  // both halves just below the modulus
    EXPECT_EQ(adler_add_block(start, bytes), zlib_adler(start, bytes, 0, bytes.size()));
    EXPECT_EQ(adler_add_block_portable(start, bytes), zlib_adler(start, bytes, 0, bytes.size()));
}

}  // namespace
