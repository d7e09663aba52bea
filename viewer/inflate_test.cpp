#include "viewer/inflate.h"

#include "tests/png_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// What inflating a stream in pieces of `piece` bytes gives.
struct Outcome {
    InflateStatus status = InflateStatus::MORE;
    std::string output;
    std::size_t used = 0;  // input bytes taken in all
    std::uint32_t stored = 0;
    std::string message;
};

Outcome inflate_in_pieces(InflateBackend backend, const std::string& stream, std::size_t piece,
                          std::size_t output_size)
{
    Inflater inflater(backend);
    EXPECT_TRUE(inflater.start());
    Outcome outcome;
    std::vector<std::uint8_t> output(output_size);
    for (std::size_t at = 0; at < stream.size() && outcome.status == InflateStatus::MORE;) {
        std::size_t size = std::min(piece, stream.size() - at);
        std::span input(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, size);
        for (;;) {
            InflateStep step = inflater.step(input, output);
            outcome.output.append(reinterpret_cast<const char*>(output.data()), step.produced);
            outcome.output.append(reinterpret_cast<const char*>(step.passed_through.data()),
                                  step.passed_through.size());
            outcome.used += step.used;
            input = input.subspan(step.used);
            if (step.status != InflateStatus::MORE) {
                outcome.status = step.status;
                outcome.message = step.message != nullptr ? step.message : "";
                break;
            }
            if (input.empty() && step.produced < output.size())
                break;
        }
        at += size;
    }
    if (outcome.status == InflateStatus::END)
        outcome.stored = inflater.stored_check();
    return outcome;
}

std::vector<InflateBackend> built_backends()
{
    std::vector<InflateBackend> backends = {InflateBackend::ZLIB};
    if (inflate_backend_available(InflateBackend::ISAL))
        backends.push_back(InflateBackend::ISAL);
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
    for (int i = 0; i < 300000; ++i)
        smooth += static_cast<char>((i / 7) % 251 + (i % 13 == 0 ? 3 : 0));
    const std::vector<std::string> raws = {"", "a", random_bytes(100000, 3), smooth};
    for (const std::string& raw : raws) {
        // Level -2: stored blocks and compressed ones in turn, the compressed
        // ones reaching back into the stored ones, which ISA-L hands over.
        for (int level : {0, 1, 6, 9, -2}) {
            const std::string stream =
                level == -2 ? compressed_in_turns(raw, 40000) : deflated(raw, level);
            for (const std::string& tail : {std::string(), std::string("xyz")}) {
                const std::string input = stream + tail;
                for (std::size_t piece :
                     {std::size_t{1}, std::size_t{5}, std::size_t{4096}, input.size()}) {
                    // A byte at a time, level 0 has every stored header ISA-L reads.
                    if (level == -2 && piece == 1)
                        continue;
                    for (std::size_t output_size : {std::size_t{100}, std::size_t{1} << 18}) {
                        for (InflateBackend backend : built_backends()) {
                            SCOPED_TRACE("backend " + std::to_string(static_cast<int>(backend)) +
                                         ", " + std::to_string(raw.size()) + " bytes at level " +
                                         std::to_string(level) + ", pieces of " +
                                         std::to_string(piece) + ", output " +
                                         std::to_string(output_size) + ", tail " +
                                         std::to_string(tail.size()));
                            Outcome outcome = inflate_in_pieces(backend, input, piece, output_size);
                            // Bytes after the stream that ISA-L read ahead in an
                            // earlier step cannot be handed back: it gives up.
                            if (backend == InflateBackend::ISAL && !tail.empty() &&
                                outcome.status == InflateStatus::ERROR)
                                continue;
                            ASSERT_EQ(outcome.status, InflateStatus::END) << outcome.message;
                            ASSERT_EQ(outcome.output, raw);
                            // Pieces after the one the stream ends in are not given.
                            std::size_t given_before_end = (stream.size() - 1) / piece * piece;
                            ASSERT_EQ(outcome.used - given_before_end,
                                      stream.size() - given_before_end);
                            ASSERT_EQ(outcome.stored, trailer_of(stream));
                        }
                    }
                }
            }
        }
    }
}

// Broken streams: zlib finds the fault in its words, ISA-L gives up on the
// stream; a cut-off stream is not ended for either.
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
    window[1] = static_cast<char>(31 - (0x88 * 256) % 31);
    std::string method = stream;
    method[0] = 0x79;
    method[1] = static_cast<char>(31 - (0x79 * 256) % 31);
    std::string dictionary = stream;
    dictionary[1] = static_cast<char>(0x20 + (31 - (0x78 * 256 + 0x20) % 31) % 31);
    // A block of type 3, which deflate does not have, at the start of the body.
    std::string block_type = stream.substr(0, 2) + "\x07" + stream.substr(3);
    struct Case {
        std::string name;
        std::string input;
        InflateStatus status;
        std::string message;  // zlib's
    };
    const std::vector<Case> cases = {
        {"header check", with(1, static_cast<char>(stream[1] ^ 1)), InflateStatus::ERROR,
         "incorrect header check"},
        {"compression method", method, InflateStatus::ERROR, "unknown compression method"},
        {"window size", window, InflateStatus::ERROR, "invalid window size"},
        {"preset dictionary", dictionary, InflateStatus::ERROR, "need dictionary"},
        {"block type", block_type, InflateStatus::ERROR, "invalid block type"},
        {"cut off in the body", stream.substr(0, stream.size() / 2), InflateStatus::MORE, ""},
        {"cut off in the trailer", stream.substr(0, stream.size() - 2), InflateStatus::MORE, ""},
        {"one header byte", stream.substr(0, 1), InflateStatus::MORE, ""},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
            for (InflateBackend backend : built_backends()) {
                SCOPED_TRACE(c.name + ", backend " + std::to_string(static_cast<int>(backend)) +
                             ", pieces of " + std::to_string(piece));
                Outcome outcome = inflate_in_pieces(backend, c.input, piece, 1 << 18);
                EXPECT_EQ(outcome.status, c.status);
                // ISA-L gives up, and leaves the words to zlib.
                EXPECT_EQ(outcome.message, backend == InflateBackend::ZLIB ? c.message : "");
            }
        }
    }
}

// A header that names a window under 32 KiB: which distances reach back
// depends on where each call's output began, as libpng calls zlib; ISA-L,
// which cannot tell, gives up on such a stream even where it is sound.
TEST(Inflater, AWindowUnder32KibIsZlibsAlone)
{
    std::string smooth;
    for (int i = 0; i < 300000; ++i)
        smooth += static_cast<char>((i / 7) % 251 + (i % 13 == 0 ? 3 : 0));
    std::string stream = deflated(smooth, 6);
    stream[0] = 0x08;  // a window of 256 bytes
    auto flags = static_cast<unsigned char>(stream[1] & 0xE0);
    stream[1] = static_cast<char>(flags | (31 - (0x08 * 256 + flags) % 31) % 31);
    // A hundred bytes out at a time: a distance past 356 reaches before the window.
    Outcome by_zlib = inflate_in_pieces(InflateBackend::ZLIB, stream, stream.size(), 100);
    EXPECT_EQ(by_zlib.status, InflateStatus::ERROR);
    EXPECT_EQ(by_zlib.message, "invalid distance too far back");
    // All of it out at once: every distance reaches into this call's output.
    Outcome at_once = inflate_in_pieces(InflateBackend::ZLIB, stream, stream.size(), smooth.size());
    EXPECT_EQ(at_once.status, InflateStatus::END) << at_once.message;
    if (!inflate_backend_available(InflateBackend::ISAL))
        return;
    std::string small_but_sound = deflated("abc", 6);
    small_but_sound[0] = 0x08;
    small_but_sound[1] = static_cast<char>(
        (small_but_sound[1] & 0xE0) | (31 - (0x08 * 256 + (small_but_sound[1] & 0xE0)) % 31) % 31);
    for (const std::string& input : {stream, small_but_sound}) {
        Outcome by_isal = inflate_in_pieces(InflateBackend::ISAL, input, input.size(), 1 << 18);
        EXPECT_EQ(by_isal.status, InflateStatus::ERROR);
        EXPECT_EQ(by_isal.message, "");
    }
}

// Streams that zlib writes, with each bit of their first blocks' headers
// turned over in turn: wherever zlib refuses the stream (code length sets
// it finds incomplete among them, which ISA-L would inflate), ISA-L gives
// up; wherever it takes it, ISA-L takes it alike or gives up.
TEST(Inflater, IsalEndsAStreamOnlyWhereZlibDoes)
{
    if (!inflate_backend_available(InflateBackend::ISAL))
        GTEST_SKIP() << "built without ISA-L: zlib is the only inflater";
    std::string smooth;
    for (int i = 0; i < 40000; ++i)
        smooth += static_cast<char>((i / 5) % 37 + (i % 11 == 0 ? 1 : 0));
    int refused = 0;
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_HUFFMAN_ONLY, Z_FIXED}) {
        z_stream deflater{};
        deflateInit2(&deflater, 6, Z_DEFLATED, 15, 8, strategy);
        std::string stream(deflateBound(&deflater, static_cast<uLong>(smooth.size())), '\0');
        deflater.next_in = reinterpret_cast<Bytef*>(smooth.data());
        deflater.avail_in = static_cast<uInt>(smooth.size());
        deflater.next_out = reinterpret_cast<Bytef*>(stream.data());
        deflater.avail_out = static_cast<uInt>(stream.size());
        deflate(&deflater, Z_FINISH);
        stream.resize(deflater.total_out);
        deflateEnd(&deflater);
        for (std::size_t bit = 16; bit < std::min<std::size_t>(stream.size() * 8, 16 + 8 * 120);
             ++bit) {
            std::string flipped = stream;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            SCOPED_TRACE("strategy " + std::to_string(strategy) + ", bit " + std::to_string(bit));
            Outcome by_zlib =
                inflate_in_pieces(InflateBackend::ZLIB, flipped, flipped.size(), 1 << 18);
            Outcome by_isal = inflate_in_pieces(InflateBackend::ISAL, flipped, 977, 1 << 18);
            if (by_isal.status == InflateStatus::END) {
                ASSERT_EQ(by_zlib.status, InflateStatus::END) << by_zlib.message;
                ASSERT_EQ(by_isal.output, by_zlib.output);
                ASSERT_EQ(by_isal.used, by_zlib.used);
                ASSERT_EQ(by_isal.stored, by_zlib.stored);
            }
            refused += by_zlib.status == InflateStatus::ERROR ? 1 : 0;
        }
    }
    // The flips reach the code length sets zlib refuses.
    EXPECT_GT(refused, 100);
}

}  // namespace
