#include "accent/map_block.h"
#include "tests/accent_oracle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Text in which every byte value comes up, in runs of every length around
// the group and vector sizes.
std::vector<std::string> sample_blocks()
{
    std::mt19937 random(17);
    std::vector<std::string> blocks;
    for (std::size_t size = 0; size < 300; ++size) {
        std::string block;
        for (std::size_t i = 0; i < size; ++i)
            block += static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 26);
        blocks.push_back(block);
    }
    return blocks;
}

template <const ByteTable& TABLE, typename Map>
void expect_mapping(Mode mode, Map map, const char* name)
{
    for (const std::string& block : sample_blocks()) {
        std::vector<std::uint8_t> bytes(block.begin(), block.end());
        map(std::span<std::uint8_t>(bytes));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected_for(mode, block))
            << name << ", " << block.size() << " bytes";
    }
}

TEST(MapBytes, EveryFormAgreesWithTheMapping)
{
    expect_mapping<DOS_BYTES>(Mode::dos, map_bytes_portable<DOS_BYTES>, "portable");
    expect_mapping<WIN_BYTES>(Mode::win, map_bytes_portable<WIN_BYTES>, "portable");
    expect_mapping<DOS_BYTES>(Mode::dos, map_bytes<DOS_BYTES>, "dispatched");
    expect_mapping<WIN_BYTES>(Mode::win, map_bytes<WIN_BYTES>, "dispatched");
#if defined(MAP_BYTES_AVX2)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 on this processor";
    expect_mapping<DOS_BYTES>(Mode::dos, map_bytes_avx2<DOS_BYTES>, "AVX2");
    expect_mapping<WIN_BYTES>(Mode::win, map_bytes_avx2<WIN_BYTES>, "AVX2");
#endif
}

}  // namespace
