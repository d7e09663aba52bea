/*
 * Runs zlib streams through Inflater in many piece sizes, on each backend that can run here, and
 * compares what comes out with what went in. Streams are made with zlib's one-call compressor,
 * then left whole, given a tail, cut short or altered by a byte or more. One helper feeds a stream
 * to a fresh Inflater and gathers output, bytes taken, status and message. The first test checks
 * good streams, the second the faults.
 */
#include "viewer/inflate.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// What inflating a stream in pieces of `piece` bytes gives.
struct Outcome {
    InflateStatus status = InflateStatus::more;
    std::string output;
    std::size_t used = 0;  // input bytes taken in all
    std::uint32_t stored = 0;
    std::string message;
};

// Feeds one piece at a time and keeps stepping on it until it is used up, stopping at the first
// status other than `more`. An empty or cut-off stream therefore comes back as `more`.
// `output_size` must not be 0, or the inner loop could not finish.
Outcome inflate_in_pieces(InflateBackend backend, const std::string& stream, std::size_t piece,
                          std::size_t output_size)
{
    Inflater inflater(backend);
    EXPECT_TRUE(inflater.start());
    Outcome outcome;
    std::vector<std::uint8_t> output(output_size);
    for (std::size_t at = 0; at < stream.size() && outcome.status == InflateStatus::more;) {
        std::size_t size = std::min(piece, stream.size() - at);
        std::span input(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, size);
        for (;;) {
            InflateStep step = inflater.step(input, output);
            outcome.output.append(reinterpret_cast<const char*>(output.data()), step.produced);
            outcome.used += step.used;
            input = input.subspan(step.used);
            if (step.status != InflateStatus::more) {
                outcome.status = step.status;
                outcome.message = step.message != nullptr ? step.message : "";
                break;
            }
            // An output filled to the brim may leave bytes still held in the inflater, so it is
            // stepped again even with no input left; only a step that leaves room shows that it
            // needs the next piece.
            if (input.empty() && step.produced < output.size())
                break;
        }
        at += size;
    }
    // Before the end, the last four bytes taken are not the trailer, so `stored` stays 0.
    if (outcome.status == InflateStatus::end)
        outcome.stored = inflater.stored_check();
    return outcome;
}

std::vector<InflateBackend> built_backends()
{
    std::vector<InflateBackend> backends = {InflateBackend::zlib};
    // An Inflater for ISA-L falls back to zlib where the library does not load; without this
    // question the tests would run zlib twice under two names.
    if (inflate_backend_built(InflateBackend::isal))
        backends.push_back(InflateBackend::isal);
    return backends;
}

std::string deflated(const std::string& raw, int level)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), level);
    // compress2 replaces the upper bound in `size` with the true length.
    out.resize(size);
    return out;
}

// The last four bytes, most significant first. The stream for "a" ends in 00 62 00 62, which gives
// 0x00620062. A stream shorter than four bytes would wrap the start index.
std::uint32_t trailer_of(const std::string& stream)
{
    std::uint32_t value = 0;
    for (std::size_t i = stream.size() - 4; i < stream.size(); ++i)
        value = value << 8 | static_cast<std::uint8_t>(stream[i]);
    return value;
}

// Every backend, in every piece size and with a small output buffer or a
// large one, inflates what zlib's own one-call inflate gives, takes the
// stream to its last byte and no further, and reports the stored Adler-32.
TEST(Inflater, EveryBackendInflatesWhatZlibDoes)
{
    std::string smooth;
    // Repeats only after 7 * 251 * 13 = 22841 bytes, so matches can reach far past 256 bytes yet
    // stay within 32 KiB. At 300000 bytes it also overfills the larger output buffer of 262144.
    for (int i = 0; i < 300000; ++i)
        smooth += static_cast<char>((i / 7) % 251 + (i % 13 == 0 ? 3 : 0));
    const std::vector<std::string> raws = {"", "a", random_bytes(100000, 3), smooth};
    for (const std::string& raw : raws) {
        for (int level : {0, 1, 6, 9, -8}) {
            // Level -8: level 6 under a header that names a 256-byte window,
            // which zlib takes all the same, with distances up to 32 KiB.
            std::string stream = deflated(raw, level < 0 ? 6 : level);
            if (level < 0) {
                stream[0] = 0x08;
                auto flags = static_cast<unsigned char>(stream[1] & 0xE0);
                // The low five bits must make the two header bytes a multiple of 31. With flags
                // 0x80, 0x0880 is 2176, which leaves 6, so 25 is added: 0x0899 is 2201, or 31 *
                // 71.
                stream[1] = static_cast<char>(flags | (31 - (0x08 * 256 + flags) % 31) % 31);
            }
            for (const std::string& tail : {std::string(), std::string("xyz")}) {
                const std::string input = stream + tail;
                for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096},
                                          input.size()}) {
                    for (std::size_t output_size : {std::size_t{100}, std::size_t{1} << 18}) {
                        for (InflateBackend backend : built_backends()) {
                            SCOPED_TRACE("backend " + std::to_string(static_cast<int>(backend)) +
                                         ", " + std::to_string(raw.size()) + " bytes at level " +
                                         std::to_string(level) + ", pieces of " +
                                         std::to_string(piece) + ", output " +
                                         std::to_string(output_size) + ", tail " +
                                         std::to_string(tail.size()));
                            Outcome outcome = inflate_in_pieces(backend, input, piece, output_size);
                            ASSERT_EQ(outcome.status, InflateStatus::end) << outcome.message;
                            ASSERT_EQ(outcome.output, raw);
                            // Pieces after the one the stream ends in are not given.
                            std::size_t given_before_end = (stream.size() - 1) / piece * piece;
                            // The start of the piece that holds the stream's last byte: 8 for 11
                            // bytes in pieces of 4. Taken from both sides, it leaves the check
                            // that exactly the stream was used, none of the tail.
                            ASSERT_EQ(outcome.used - given_before_end, stream.size() - given_before_end);
                            ASSERT_EQ(outcome.stored, trailer_of(stream));
                        }
                    }
                }
            }
        }
    }
}

// Broken streams: both backends find the fault in the zlib wrapper in
// zlib's words, a broken deflate body as broken, and a cut-off stream as
// not ended.
TEST(Inflater, EveryBackendFindsTheSameFaults)
{
    const std::string stream = deflated(random_bytes(5000, 4) + std::string(5000, 'a'), 6);
    auto with = [&](std::size_t at, char value) {
        std::string changed = stream;
        changed[at] = value;
        return changed;
    };
    std::string window = stream;
    window[0] = static_cast<char>(0x88);
    // The check bits are made right again because the header check comes first and would hide the
    // fault meant here. 0x8800 leaves 3, so 28 is added; the high 8 then names a window of 16
    // bits, one over the limit.
    window[1] = static_cast<char>(31 - (0x88 * 256) % 31);
    std::string method = stream;
    method[0] = 0x79;
    method[1] = static_cast<char>(31 - (0x79 * 256) % 31);
    std::string dictionary = stream;
    // 0x7820 is already 31 * 992, so the outer remainder turns 31 into 0. Both backends report the
    // dictionary only after taking the four bytes that follow the header.
    dictionary[1] = static_cast<char>(0x20 + (31 - (0x78 * 256 + 0x20) % 31) % 31);
    // A block of type 3, which deflate does not have, at the start of the body.
    std::string block_type = stream.substr(0, 2) + "\x07" + stream.substr(3);
    struct Case {
        std::string name;
        std::string input;
        InflateStatus status;
        std::string message;  // for zlib; for ISA-L too where the wrapper is at fault
    };
    const std::vector<Case> cases = {
        {"header check", with(1, static_cast<char>(stream[1] ^ 1)), InflateStatus::error,
         "incorrect header check"},
        {"compression method", method, InflateStatus::error, "unknown compression method"},
        {"window size", window, InflateStatus::error, "invalid window size"},
        {"preset dictionary", dictionary, InflateStatus::error, "need dictionary"},
        {"block type", block_type, InflateStatus::error, "invalid block type"},
        {"cut off in the body", stream.substr(0, stream.size() / 2), InflateStatus::more, ""},
        {"cut off in the trailer", stream.substr(0, stream.size() - 2), InflateStatus::more, ""},
        {"one header byte", stream.substr(0, 1), InflateStatus::more, ""},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
            for (InflateBackend backend : built_backends()) {
                SCOPED_TRACE(c.name + ", backend " + std::to_string(static_cast<int>(backend)) +
                             ", pieces of " + std::to_string(piece));
                Outcome outcome = inflate_in_pieces(backend, c.input, piece, 1 << 18);
                EXPECT_EQ(outcome.status, c.status);
                // Tells by name which case has ISA-L's own wording; the cut-off cases count as
                // wrapper since their message is empty on both. Another broken-body case would
                // have to be named here too.
                bool wrapper = c.name != "block type";
                if (backend == InflateBackend::zlib || wrapper)
                    EXPECT_EQ(outcome.message, c.message);
                else
                    EXPECT_EQ(outcome.message, "invalid deflate block");
            }
        }
    }
}

}  // namespace
