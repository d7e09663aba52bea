/*
 * Feeds sound and broken profiles to ProfileCheck in pieces of several lengths and expects the
 * same finding from every cut. The profiles come from icc_profile(), some with a few bytes
 * overwritten by with(). check_profile() acts as the caller, stopping at the first true from
 * take(), and declared_size() tells where a valid profile should be done.
 */
#include "viewer/icc_profile.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string finding;
    std::size_t taken = 0;  // bytes given until take() said it was done; 0: never
};

// `piece` must be above 0 or the loop would not advance. A null finding becomes an empty string.
Outcome check_profile(const std::string& profile, int color_type, std::size_t piece)
{
    ProfileCheck check;
    check.start(color_type);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(profile.data());
    Outcome outcome;
    for (std::size_t at = 0; at < profile.size(); at += piece) {
        std::size_t size = std::min(piece, profile.size() - at);
        if (check.take(std::span(bytes + at, size))) {
            outcome.taken = at + size;
            break;
        }
    }
    outcome.finding = check.finding() == nullptr ? "" : check.finding();
    return outcome;
}

std::size_t declared_size(const std::string& profile)
{
    std::size_t size = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already read.
    for (std::size_t i = 0; i < 4; ++i)
        size = size << 8 | static_cast<std::uint8_t>(profile[i]);
    return size;
}

// Works on its own copy and keeps the length, so the shared profile and the offsets after `at`
// stay as they were.
std::string with(std::string profile, std::size_t at, const std::string& bytes)
{
    return profile.replace(at, bytes.size(), bytes);
}

// Whole or in pieces, the same finding, and the check is done as soon as
// the profile's size is reached: what follows it is never looked at.
TEST(ProfileCheck, TheSameFindingForEveryCut)
{
    const std::string rgb = icc_profile("RGB ", 3, 40);
    struct Case {
        std::string profile;
        int color_type;
        std::string finding;
    };
    // The last case patches byte 160, the offset field of the third entry: 132 of header, two
    // entries of 12, then a signature of 4.
    const std::vector<Case> cases = {
        {rgb, 2, ""},
        {rgb + "bytes after the profile", 6, ""},
        {icc_profile("GRAY", 1), 4, ""},
        {icc_profile("GRAY"), -1, ""},
        {rgb, 0, "Chunk error: iCCP profile color space does not fit color type 0\n"},
        {with(rgb, 0, be32(100)), 2, "Chunk error: iCCP profile of 100 bytes, under 132\n"},
        {with(rgb, 36, "ACSP"), 2, "Chunk error: iCCP profile signature is not acsp\n"},
        {with(rgb, 64, be32(0xFFFF)), 2,
         "Chunk error: iCCP profile rendering intent 65535 is not 0 to 3\n"},
        {with(rgb, 128, be32(0x40000000)), 2,
         "Chunk error: iCCP profile of 220 bytes cannot hold 1073741824 tags\n"},
        {with(rgb, 132 + 24 + 4, be32(0xFFFFFFFC)), 2,
         "Chunk error: iCCP profile tag 3 lies outside the profile\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finding.empty() ? "valid" : c.finding);
        // Pieces of 131 stop one byte short of the header's end, so the second crosses from header
        // to tags.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{5}, std::size_t{131}, c.profile.size()}) {
            const Outcome outcome = check_profile(c.profile, c.color_type, piece);
            EXPECT_EQ(outcome.finding, c.finding) << "pieces of " << piece;
            // Done within the piece that holds the profile's last byte.
            const std::size_t size = declared_size(c.profile);
            // A finding may end the reading early, so only valid profiles have a known end. Given
            // whole, the one with 23 bytes appended is taken at 243 for a size of 220.
            if (c.finding.empty()) {
                EXPECT_GE(outcome.taken, size);
                EXPECT_LT(outcome.taken, size + piece);
            }
        }
    }
}

}  // namespace
