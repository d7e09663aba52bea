#include "png/zlib_header.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <ios>

namespace {

TEST(ZlibHeader, ExactlyThePairsZlibTakesWithoutADictionary)
{
    int fitting = 0;
    for (unsigned cmf = 0; cmf < 256; ++cmf) {
        for (unsigned flg = 0; flg < 256; ++flg) {
            // The header, an empty final block and the Adler-32 of nothing:
            // a whole stream, unless the header is refused or asks for a
            // dictionary (the next four bytes then name it).
            // clang-format off
            std::uint8_t stream[] = {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg),
                                     0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
            // clang-format on
            z_stream zlib = {};
            ASSERT_EQ(inflateInit(&zlib), Z_OK);
            zlib.next_in = stream;
            zlib.avail_in = sizeof stream;
            std::uint8_t out[16];
            zlib.next_out = out;
            zlib.avail_out = sizeof out;
            const bool whole = inflate(&zlib, Z_NO_FLUSH) == Z_STREAM_END;
            inflateEnd(&zlib);
            const bool fits =
                zlib_header_fits(static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg));
            EXPECT_EQ(fits, whole) << std::hex << cmf << " " << flg;
            fitting += fits ? 1 : 0;
        }
    }
    EXPECT_EQ(fitting, 32);
}

}  // namespace
