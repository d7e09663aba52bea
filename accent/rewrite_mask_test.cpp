/*
 * Checks the masks against bits worked out by hand and against the portable forms, which serve as
 * the reference. The random groups come from fixed seeds, so a failing round comes back on the
 * next run. Without SSE2, rewrite_mask and range_mask are the portable forms themselves, and only
 * the AVX2 checks compare two methods.
 */
#include "accent/rewrite_mask.h"
#include "common/cpu_features.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(RewriteMask, FlagsHighBytesAndTheOneLowByte)
{
    std::uint8_t group[GROUP_SIZE] = {};
    group[0] = 0x80;
    group[5] = 0x26;
    group[17] = 0xFF;
    group[63] = 0xE0;
    // The largest byte with its top bit clear: it must stay out of both masks.
    group[40] = 0x7F;
    EXPECT_EQ(rewrite_mask<-1>(group), (1ull << 0) | (1ull << 17) | (1ull << 63));
    EXPECT_EQ(rewrite_mask<0x26>(group), (1ull << 0) | (1ull << 5) | (1ull << 17) | (1ull << 63));
}

TEST(RewriteMask, FastFormAgreesWithThePortableOne)
{
    std::mt19937 random(7);
    std::uint8_t group[GROUP_SIZE];
    for (int round = 0; round < 2000; ++round) {
        // About three bytes in four are 0x26, 0x27 or 0x28, so the ampersand turns up often beside
        // near misses.
        for (std::uint8_t& byte : group)
            byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 0x26 + random() % 3);
        EXPECT_EQ(rewrite_mask<-1>(group), rewrite_mask_portable<-1>(group));
        EXPECT_EQ(rewrite_mask<0x26>(group), rewrite_mask_portable<0x26>(group));
    }
}

// Every byte value at every position of a group, in each range the loops use.
TEST(RangeMask, EveryFormAgreesWithThePortableOne)
{
    std::mt19937 random(5);
    std::uint8_t group[GROUP_SIZE];
    for (int round = 0; round < 256 * 4; ++round) {
        for (std::uint8_t& byte : group)
            byte = static_cast<std::uint8_t>(random());
        group[round % GROUP_SIZE] = static_cast<std::uint8_t>(round % 256);
        EXPECT_EQ((range_mask<0x80, 0xBF>(group)), (range_mask_portable<0x80, 0xBF>(group)));
        // With SSE2 this takes the subtracting branch: 0xC1 - 0xC2 wraps to 0xFF, above the width
        // of 1, so 0xC1 stays out.
        EXPECT_EQ((range_mask<0xC2, 0xC3>(group)), (range_mask_portable<0xC2, 0xC3>(group)));
        EXPECT_EQ((range_mask<0xC2, 0xDF>(group)), (range_mask_portable<0xC2, 0xDF>(group)));
        EXPECT_EQ((range_mask<0x26, 0x26>(group)), (range_mask_portable<0x26, 0x26>(group)));
#if defined(GROUP_MASKS_AVX2)
        // The AVX2 forms are compiled even when the build does not target AVX2, so the processor
        // is asked before they run.
        if (cpu_has(CpuFeature::AVX2)) {
            EXPECT_EQ((range_mask_avx2<0x80, 0xBF>(group)),
                      (range_mask_portable<0x80, 0xBF>(group)));
            EXPECT_EQ((range_mask_avx2<0xC2, 0xC3>(group)),
                      (range_mask_portable<0xC2, 0xC3>(group)));
            EXPECT_EQ((range_mask_avx2<0xC2, 0xDF>(group)),
                      (range_mask_portable<0xC2, 0xDF>(group)));
            EXPECT_EQ((range_mask_avx2<0x26, 0x26>(group)),
                      (range_mask_portable<0x26, 0x26>(group)));
            EXPECT_EQ(rewrite_mask_avx2<-1>(group), rewrite_mask_portable<-1>(group));
            EXPECT_EQ(rewrite_mask_avx2<0x26>(group), rewrite_mask_portable<0x26>(group));
        }
#endif
    }
}

}  // namespace
