// The kavrel pass (scramble_or_restore, as the driver runs it) on an arbitrary
// file: the first input byte chooses the key (the built-in one, or a test key),
// the rest is the file. Properties that hold for every input:
//   (a) the output and the progress lines are exactly those of a model
//       written here from the chunk layout, without the tool's code: the
//       signature as check_signature answers it, then chunk by chunk the
//       input's bytes, IDAT data combined with key byte i mod 4 (restarting
//       in every IDAT chunk) under a fresh CRC, of which only as many bytes go
//       out as the input held, fdAT data after its 4-byte sequence number
//       combined the same way from the second chunk on when scrambling, or
//       when restoring a marker whose form names frames, the 16-byte marker
//       put in front of a second chunk that is not the marker (with the
//       data and CRC of its form written over it once the pass is over), a
//       marker at the second place dropped with exactly 8 bytes after its
//       type, and nothing after IEND;
//   (b) walked by its own length fields, the output has nothing after an
//       IEND chunk, and every complete IDAT chunk in it carries the correct
//       CRC (zlib's, not the tool's);
//   (c) the output is at most 16 bytes (the marker) longer than the input;
//   (d) a second pass over the output gives back the input's normal form,
//       see round_trip_holds, and never refuses the key;
//   (e) the image data in the clear (as read when scrambling, as written
//       when restoring) from the marker on "starts well" unless its first
//       4096 bytes, all chunks' data in a row, cannot begin a zlib stream of
//       PNG rows, or, in a pass that ends with IEND, are fewer and no whole
//       stream (model_mismatch). Scrambling, that and whether an fdAT chunk
//       was combined choose the marker's form: "mac?" for a file without
//       either, else a letter and the key's check value. Restoring, the key
//       is refused when a form with a check value holds another one, or
//       when a form that judges the image data finds it does not start
//       well. In both passes.
#include "fuzz/memory_stream.h"
#include "fuzz/png_bytes.h"
#include "scrambler/chunk.h"
#include "scrambler/pass.h"

#include <zlib.h>

#include <algorithm>
#include <array>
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

// The forms of the marker, by the first data byte: whether fdAT data was
// combined too, and whether a restore judges the image data; every form but
// "mac?" carries the key's check value in the other three bytes.
struct Form {
    char letter;
    bool frames;
    bool image_data_judged;
};
constexpr Form FORMS[] = {
    {'m', false, true}, {'F', true, true}, {'U', false, false}, {'B', true, false}};

const Form& form_named(char letter)
{
    for (const Form& form : FORMS) {
        if (form.letter == letter)
            return form;
    }
    return FORMS[0];
}

// The top 24 bits of the CRC-32 of the key's four bytes, as three bytes.
std::string key_value(const ScrambleKey& key)
{
    const std::string bytes(key.bytes.begin(), key.bytes.end());
    return be32(zlib_crc(bytes)).substr(0, 3);
}

// The marker's data and CRC for a file with or without frames and with image
// data that did or did not start well.
std::string marker_data_and_crc(bool frames, bool started_well, const ScrambleKey& key)
{
    if (!frames && started_well)
        return MARKER.substr(8);
    const char letter = frames ? (started_well ? 'F' : 'B') : 'U';
    const std::string data = letter + key_value(key);
    return data + be32(zlib_crc("KvRL" + data));
}

// The progress line of a chunk of which `header` (up to 8 bytes) was read:
// a missing length byte counts as -1, a missing type byte as none.
std::string progress_line(std::string_view header)
{
    const std::uint32_t length = be32_read_at(header, 0);
    std::string_view type = header.size() > 4 ? header.substr(4) : std::string_view();
    char line[64];
    std::snprintf(line, sizeof line, "Chunk: %s Lenght: %ld\n", printable(type).c_str(),
                  static_cast<long>(static_cast<std::int32_t>(length)));
    return line;
}

// How much of the restored image data the key check looks at, unless those
// bytes try some key byte on fewer than a sixteenth of them: then all of it.
constexpr std::size_t LOOKED_AT = 4096;
static_assert(LOOKED_AT == KEY_CHECK_BYTES);
static_assert(LOOKED_AT / 16 == KEY_BYTE_CHECK_BYTES);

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
    bool key_refused = false;
    bool restored = false;  // a marker was dropped
};

enum class SecondChunk { TOGGLE_MARKER, COPY };

// The pass as the chunk layout defines it. With SecondChunk::COPY and NO_KEY
// it gives the normal form instead: every chunk copied as read, the CRCs of
// IDAT and of fdAT after the first chunk corrected, nothing after IEND.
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
    enum { UNKNOWN, SCRAMBLING, RESTORING } direction = UNKNOWN;
    Form form = FORMS[0];
    bool key_value_differs = false;
    bool frames_met = false;
    std::size_t marker_at = 0;  // in the output
    bool ended_with_iend = false;
    std::string clear;  // IDAT data in the clear from the marker on
    std::array<std::size_t, 4> tried =
        {};  // how many of its first LOOKED_AT bytes each key byte took
    for (int call = 0;; ++call) {
        std::string_view header = input.substr(position, 8);
        pass.progress += progress_line(header);
        if (header.empty())
            break;
        if (call == 1 && second == SecondChunk::TOGGLE_MARKER) {
            if (header.size() == 8 && header.substr(4) == "KvRL") {
                std::string_view data = input.substr(position + 8, 4);
                direction = RESTORING;
                if (data.size() == 4) {
                    form = form_named(data[0]);
                    key_value_differs = form.letter != 'm' && data.substr(1) != key_value(key);
                }
                position = std::min(position + 16, input.size());
                continue;
            }
            direction = SCRAMBLING;
            marker_at = pass.output.size();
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
        const bool idat = type == "IDAT";
        // The normal form: fdAT from the second chunk on, as a round trip
        // through a scrambled form that hides frames leaves it.
        const bool normal_frame = second == SecondChunk::COPY && call >= 1;
        const bool frame = type == "fdAT" && (direction == SCRAMBLING || normal_frame ||
                                              (direction == RESTORING && form.frames));
        const auto add_clear = [&] {
            for (std::size_t i = 0; i < data.size() && clear.size() + i < LOOKED_AT; ++i)
                ++tried[i % 4];
            clear += data;
        };
        if (idat && direction == SCRAMBLING)
            add_clear();
        const std::size_t skipped = frame ? std::min<std::size_t>(data.size(), 4) : 0;
        if (idat || frame) {
            for (std::size_t i = skipped; i < data.size(); ++i)
                data[i] = static_cast<char>(data[i] ^ key.bytes[(i - skipped) % 4]);
        }
        if (idat && direction == RESTORING)
            add_clear();
        frames_met = frames_met || (frame && direction == SCRAMBLING);
        pass.output += data;
        if (data.size() < length)
            break;
        std::string crc = idat || frame ? be32(zlib_crc(std::string(type) + data))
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
    const bool all_of_a_whole_file = ended_with_iend && clear.size() < LOOKED_AT;
    const bool every_key_byte_tried = std::all_of(
        tried.begin(), tried.end(), [](std::size_t count) { return count >= LOOKED_AT / 16; });
    const std::size_t judged = every_key_byte_tried ? LOOKED_AT : clear.size();
    const bool started_well = !model_mismatch(clear.substr(0, judged), all_of_a_whole_file);
    if (direction == SCRAMBLING)
        pass.output.replace(marker_at + 8, 8, marker_data_and_crc(frames_met, started_well, key));
    pass.restored = direction == RESTORING;
    if (direction == RESTORING)
        pass.key_refused = key_value_differs || (form.image_data_judged && !started_well);
    return pass;
}

PassResult real_pass(std::string& input, const ScrambleKey& key)
{
    PassResult pass;
    MemoryStream output;
    MemoryStream progress;
    std::FILE* stream = fmemopen(input.data(), input.size(), "rb");
    require(stream != nullptr, "the input stream opens");
    PassReport report;
    pass.result = scramble_or_restore({stream, output.get(), progress.get()}, key, report);
    pass.key_refused = report.verdict != KeyVerdict::FITS;
    require(std::ferror(stream) == 0 && std::ferror(output.get()) == 0,
            "memory streams do not fail");
    std::fclose(stream);
    pass.output = output.contents();
    pass.progress = progress.contents();
    // What kavrel's driver does to its temporary file with pwrite.
    if (report.marker_patch_due) {
        require(report.marker_patch_offset + report.marker_patch.size() <= pass.output.size(),
                "(a) the marker patch lies inside the output");
        pass.output.replace(report.marker_patch_offset, report.marker_patch.size(),
                            reinterpret_cast<const char*>(report.marker_patch.data()),
                            report.marker_patch.size());
    }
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
// never reads past IEND and always writes IDAT (and, with frames, fdAT) CRCs
// of its own. A marker at the second place is dropped, whatever its CRC or
// length field, and the pass writes back the one that scrambling writes only
// in front of a chunk that exists and is not itself a marker (the check is
// made at the second place only). So for such an input the round trip holds
// exactly when the marker is that one, `rescrambled_marker`, and a chunk
// other than KvRL follows it.
bool round_trip_holds(std::string_view input, std::string_view rescrambled_marker)
{
    std::size_t first = SIGNATURE.size();
    if (first + 12 > input.size() || input.substr(first + 4, 4) == "IEND")
        return true;
    std::size_t second = first + 12 + be32_at(input, first);
    if (!whole_marker_header_at(input, second))
        return true;
    std::size_t third = second + MARKER.size();
    return input.substr(second, MARKER.size()) == rescrambled_marker && third < input.size() &&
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
    PassResult expected = model_pass(input, key, SecondChunk::TOGGLE_MARKER);
    require(first.result == expected.result, "(a) scramble_or_restore's result");
    require(first.output == expected.output, "(a) the output bytes");
    require(first.progress == expected.progress, "(a) the progress lines");
    require(first.key_refused == expected.key_refused, "(e) the key check's verdict");
    check_chunk_stream(first.output);
    require(first.output.size() <= input.size() + MARKER.size(), "(c) no invented bytes");

    if (first.result != 0)
        return 0;
    // The marker that scrambling the restored file writes, where it would stand.
    const PassResult again = model_pass(first.output, key, SecondChunk::TOGGLE_MARKER);
    std::size_t first_end = SIGNATURE.size() + 12;
    if (first.output.size() >= first_end)
        first_end += be32_at(first.output, SIGNATURE.size());
    const std::string_view rescrambled = first_end <= again.output.size()
                                             ? std::string_view(again.output).substr(first_end, 16)
                                             : std::string_view();
    if (round_trip_holds(input, rescrambled)) {
        PassResult second = real_pass(first.output, key);
        check_chunk_stream(second.output);
        require(second.key_refused == again.key_refused,
                "(e) the key check's verdict on the second pass");
        require(second.result == 0, "(d) the output keeps the signature");
        require(second.output == model_pass(input, NO_KEY, SecondChunk::COPY).output,
                "(d) a second pass gives back the normal form");
        // The first pass scrambled: its own key restores, whatever the data.
        if (!expected.restored)
            require(!second.key_refused, "(d) the right key is never refused");
    }
    return 0;
}
