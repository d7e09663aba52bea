// The kavrel pass (scramble_stream, as the driver runs it) on an arbitrary
// file: the first input byte chooses the key (the built-in one, or a test key),
// the rest is the file. Properties that hold for every input:
//   (a) the output and the progress lines are exactly those of a model
//       written here from the chunk layout, without the tool's code: the
//       signature as check_signature answers it, then chunk by chunk the
//       input's bytes, IDAT data combined with key byte i mod 4 (restarting
//       in every IDAT chunk) under a fresh CRC, of which only as many bytes go
//       out as the input held, the 16-byte marker put in front of a second
//       chunk that is not the marker, a marker at the second place dropped
//       with exactly 8 bytes after its type, and nothing after IEND;
//   (b) walked by its own length fields, the output has nothing after an
//       IEND chunk, and every complete IDAT chunk in it carries the correct
//       CRC (zlib's, not the tool's);
//   (c) the output is at most 16 bytes (the marker) longer than the input;
//   (d) a second pass over the output gives back the input's normal form,
//       see round_trip_holds;
//   (e) after a marker was dropped, the key check finds a mismatch exactly
//       when the first 4096 bytes of IDAT data written from then on, all
//       chunks' data in a row, cannot begin a zlib stream of PNG rows, or,
//       in a pass that ends with IEND, are fewer and no whole stream: see
//       model_mismatch. In both passes.
#include "fuzz/memory_stream.h"
#include "fuzz/png_bytes.h"
#include "scrambler/chunk.h"
#include "scrambler/key_check.h"
#include "scrambler/pass.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Four different bytes that are not the built-in key; no byte is zero, so
// every data byte changes.
constexpr ScrambleKey TEST_KEY{{0x01, 0x80, 0xFF, 0x5A}};
constexpr ScrambleKey NO_KEY{{0, 0, 0, 0}};

// The whole marker chunk: length 4, "KvRL", "mac?" and the CRC of those eight.
const std::string MARKER = be32(4) + "KvRLmac?" + be32(zlib_crc("KvRLmac?"));

// The progress line of a chunk of which `header` (up to 8 bytes) was read:
// a missing length byte counts as -1, a missing type byte as none.
std::string progress_line(std::string_view header)
{
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i)
        length = length * 256 + (i < header.size() ? static_cast<unsigned char>(header[i])
                                                    : 0xFFFFFFFFu);
    std::string_view type = header.size() > 4 ? header.substr(4) : std::string_view();
    char line[64];
    std::snprintf(line, sizeof line, "Chunk: %s Lenght: %ld\n", printable(type).c_str(),
                  static_cast<long>(static_cast<std::int32_t>(length)));
    return line;
}

// How much of the restored image data the key check looks at.
constexpr std::size_t LOOKED_AT = 4096;
static_assert(LOOKED_AT == KEY_CHECK_BYTES);

// Whether `restored`, the start of restored image data, shows that the key
// was wrong: a header other than deflate with a window of at most 32 KiB,
// check bits that fit and no preset dictionary, or data that zlib refuses
// when given all of it at once, or a first byte out (the first row's filter
// type) above 4; or, when `restored` is all the image data of a whole file,
// some data that is not a whole stream.
bool model_mismatch(std::string restored, bool all_of_a_whole_file)
{
    if (restored.empty())
        return false;
    auto cmf = static_cast<unsigned char>(restored[0]);
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7)
        return true;
    if (restored.size() >= 2) {
        auto flg = static_cast<unsigned char>(restored[1]);
        if ((flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0)
            return true;
    }
    z_stream zlib = {};
    require(inflateInit(&zlib) == Z_OK, "zlib starts");
    zlib.next_in = reinterpret_cast<Bytef*>(restored.data());
    zlib.avail_in = static_cast<uInt>(restored.size());
    std::string rows(65536, '\0');
    int first_row = -1;
    int result = Z_OK;
    do {
        zlib.next_out = reinterpret_cast<Bytef*>(rows.data());
        zlib.avail_out = static_cast<uInt>(rows.size());
        result = inflate(&zlib, Z_NO_FLUSH);
        if (first_row < 0 && zlib.avail_out < rows.size())
            first_row = static_cast<unsigned char>(rows[0]);
    } while (result == Z_OK && (zlib.avail_in > 0 || zlib.avail_out == 0));
    inflateEnd(&zlib);
    return result == Z_DATA_ERROR || result == Z_NEED_DICT || first_row > 4 ||
           (all_of_a_whole_file && result != Z_STREAM_END);
}

struct PassResult {
    std::string output;
    std::string progress;
    int result = -1;
    bool key_mismatch = false;
};

enum class SecondChunk { toggle_marker, copy };

// The pass as the chunk layout defines it. With SecondChunk::copy and NO_KEY
// it gives the normal form instead: every chunk copied as read, IDAT CRCs
// corrected, nothing after IEND.
PassResult model_pass(std::string_view input, const ScrambleKey& key, SecondChunk second)
{
    PassResult pass;
    bool signature = input.size() >= SIGNATURE.size();
    for (std::size_t i = 0; i < SIGNATURE.size(); ++i) {
        pass.output += SIGNATURE[i];
        if (i >= input.size())
            break;
        signature = signature && input[i] == SIGNATURE[i];
    }
    if (!signature)
        return pass;
    pass.result = 0;
    std::size_t position = SIGNATURE.size();
    bool restoring = false;
    bool ended_with_iend = false;
    std::string restored;  // IDAT data written after a dropped marker
    for (int call = 0;; ++call) {
        std::string_view header = input.substr(position, 8);
        pass.progress += progress_line(header);
        if (header.empty())
            break;
        if (call == 1 && second == SecondChunk::toggle_marker) {
            if (header.size() == 8 && header.substr(4) == "KvRL") {
                position = std::min(position + 16, input.size());
                restoring = true;
                continue;
            }
            pass.output += MARKER;
        }
        pass.output += header;
        position += header.size();
        if (header.size() < 8)
            break;
        std::uint32_t length = be32_at(header, 0);
        std::string_view type = header.substr(4);
        std::string data(input.substr(position, length));
        position += data.size();
        bool idat = type == "IDAT";
        if (idat) {
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(data[i] ^ key.bytes[i % 4]);
            if (restoring)
                restored += data;
        }
        pass.output += data;
        if (data.size() < length)
            break;
        std::string crc = idat ? be32(zlib_crc(std::string(type) + data))
                               : std::string(input.substr(position, 4));
        crc.resize(std::min<std::size_t>(4, input.size() - position));
        pass.output += crc;
        position += crc.size();
        if (crc.size() < 4)
            break;
        if (type == "IEND") {
            ended_with_iend = true;
            break;
        }
    }
    const bool all_of_a_whole_file = ended_with_iend && restored.size() < LOOKED_AT;
    pass.key_mismatch = model_mismatch(restored.substr(0, LOOKED_AT), all_of_a_whole_file);
    return pass;
}

PassResult real_pass(std::string& input, const ScrambleKey& key)
{
    PassResult pass;
    MemoryStream output;
    CapturedOutput progress;
    std::FILE* stream = fmemopen(input.data(), input.size(), "rb");
    require(stream != nullptr, "the input stream opens");
    KeyCheck key_check;
    pass.result = scramble_stream(stream, output.get(), key, &key_check);
    pass.key_mismatch = key_check.mismatch();
    require(std::ferror(stream) == 0 && std::ferror(output.get()) == 0,
            "memory streams do not fail");
    std::fclose(stream);
    pass.output = output.contents();
    pass.progress = progress.text();
    return pass;
}

// (b): walk the output by its own length fields.
void check_chunk_stream(std::string_view output)
{
    std::size_t position = SIGNATURE.size();
    while (position + 12 <= output.size()) {
        std::uint32_t length = be32_at(output, position);
        if (output.size() - position - 12 < length)
            break;
        std::string_view type = output.substr(position + 4, 4);
        if (type == "IDAT") {
            std::string_view covered = output.substr(position + 4, 4 + std::size_t{length});
            require(be32_at(output, position + 8 + length) == zlib_crc(covered),
                    "(b) every complete IDAT chunk carries its CRC");
        }
        position += 12 + std::size_t{length};
        require(type != "IEND" || position == output.size(), "(b) nothing follows IEND");
    }
}

bool whole_marker_header_at(std::string_view input, std::size_t position)
{
    return position + 8 <= input.size() && input.substr(position + 4, 4) == "KvRL";
}

// (d) holds for every input with the signature whose second chunk is not the
// marker: the first pass puts the marker in, the second drops it, and the key
// undoes itself. What comes back is the input's normal form, because a pass
// never reads past IEND and always writes IDAT CRCs of its own. A marker at
// the second place is dropped unread, whatever its data, CRC or length field,
// and the pass writes back the canonical one only in front of a chunk that
// exists and is not itself a marker (the check is made at the second place
// only). So for such an input the round trip holds exactly when the marker
// is the canonical 16 bytes and a chunk other than KvRL follows it.
bool round_trip_holds(std::string_view input)
{
    std::size_t first = SIGNATURE.size();
    if (first + 12 > input.size() || input.substr(first + 4, 4) == "IEND")
        return true;
    std::size_t second = first + 12 + be32_at(input, first);
    if (!whole_marker_header_at(input, second))
        return true;
    std::size_t third = second + MARKER.size();
    return input.substr(second, MARKER.size()) == MARKER && third < input.size() &&
           !whole_marker_header_at(input, third);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const ScrambleKey& key = (data[0] & 1) != 0 ? TEST_KEY : SCRAMBLE_KEY;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    PassResult first = real_pass(input, key);
    PassResult expected = model_pass(input, key, SecondChunk::toggle_marker);
    require(first.result == expected.result, "(a) scramble_stream's result");
    require(first.output == expected.output, "(a) the output bytes");
    require(first.progress == expected.progress, "(a) the progress lines");
    require(first.key_mismatch == expected.key_mismatch, "(e) the key check's verdict");
    check_chunk_stream(first.output);
    require(first.output.size() <= input.size() + MARKER.size(), "(c) no invented bytes");

    if (first.result == 0 && round_trip_holds(input)) {
        PassResult second = real_pass(first.output, key);
        check_chunk_stream(second.output);
        require(second.key_mismatch ==
                    model_pass(first.output, key, SecondChunk::toggle_marker).key_mismatch,
                "(e) the key check's verdict on the second pass");
        require(second.result == 0, "(d) the output keeps the signature");
        require(second.output == model_pass(input, NO_KEY, SecondChunk::copy).output,
                "(d) a second pass gives back the normal form");
    }
    return 0;
}
