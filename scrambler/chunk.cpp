#include "scrambler/chunk.h"

#include "png/chunk_type.h"
#include "png/stream.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace {

// Large enough that stdio hands whole blocks to the kernel, small enough for the stack.
constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;

// The big-endian value of the `count` length bytes that were read. A missing
// byte counts as -1, as read_u32_be counts it, so a cut-off length prints as
// it always has.
std::int32_t length_from(const std::uint8_t* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < CHUNK_LENGTH_SIZE; ++i)
        value = value * 256 + (i < count ? bytes[i] : 0xFFFFFFFFu);
    return static_cast<std::int32_t>(value);
}

bool pass_stopped(std::FILE* input, std::FILE* output)
{
    return std::feof(input) != 0 || std::ferror(input) != 0 || std::ferror(output) != 0;
}

// Data byte i of a chunk takes key byte i % 4; `key_index` is where `bytes`
// starts in that count. A group of 64 bytes at a time against the key rotated
// to that start and repeated, which the compiler turns into vector code.
void combine_with_key(std::span<std::uint8_t> bytes, const ScrambleKey& key, std::size_t key_index)
{
    constexpr std::size_t GROUP = 64;
    std::uint8_t pattern[GROUP] = {};
    for (std::size_t j = 0; j < GROUP; ++j)
        pattern[j] = key.bytes[(key_index + j) % 4];
    std::uint8_t* data = bytes.data();
    std::size_t i = 0;
    for (; i + GROUP <= bytes.size(); i += GROUP) {
        for (std::size_t j = 0; j < GROUP; ++j)
            data[i + j] ^= pattern[j];
    }
    for (; i < bytes.size(); ++i)
        data[i] ^= pattern[i % GROUP];
}

// How a chunk's data travels: combined with a key or copied, into a fresh
// CRC or not, and shown in the clear to a key check before or after the key.
struct DataRoute {
    const ScrambleKey* key = nullptr;
    bool fresh_crc = false;
    KeyCheck* clear_as_read = nullptr;     // scrambling
    KeyCheck* clear_as_written = nullptr;  // restoring
};

// Carries up to `length` data bytes in blocks, stopping early at the end of
// the input or on a failed write, and returns the running CRC with the bytes
// as written added when the route wants a fresh one.
std::uint32_t carry_data(std::FILE* input, std::FILE* output, std::uint32_t length,
                         const DataRoute& route, std::uint32_t crc)
{
    std::array<std::uint8_t, BLOCK_SIZE> block;
    std::size_t key_index = 0;
    while (length > 0) {
        std::size_t wanted = std::min<std::size_t>(length, block.size());
        std::size_t got = std::fread(block.data(), 1, wanted, input);
        std::span<std::uint8_t> bytes(block.data(), got);
        const std::size_t first_key_byte = key_index;
        if (route.clear_as_read != nullptr)
            route.clear_as_read->add(bytes, first_key_byte);
        if (route.key != nullptr) {
            combine_with_key(bytes, *route.key, key_index);
            key_index = (key_index + got) % 4;
        }
        if (route.fresh_crc)
            crc = crc_add_block(crc, bytes);
        if (route.clear_as_written != nullptr)
            route.clear_as_written->add(bytes, first_key_byte);
        if (got > 0 && std::fwrite(bytes.data(), 1, got, output) != got)
            break;
        if (got < wanted)
            break;
        length -= static_cast<std::uint32_t>(got);
    }
    return crc;
}

// The marker at the second place is dropped: its data and CRC, 8 bytes
// whatever its length says, are read, and its data tell how to restore.
void drop_marker(std::FILE* input, const ScrambleKey& key, PassState& state)
{
    MarkerDataAndCrc dropped{};
    std::size_t got = std::fread(dropped.data(), 1, dropped.size(), input);
    state.direction = Direction::RESTORE;
    // Data cut short name no form of their own, as every version read them.
    auto data = std::span(dropped).first<MARKER_DATA_SIZE>();
    state.form = got >= MARKER_DATA_SIZE ? &marker_form_of(data) : &STILL_IMAGE_FORM;
    state.key_value_differs =
        state.form->carries_key_value && marker_key_value(data) != key_check_value(key.bytes);
    if (state.form->image_data_checked)
        state.image_data.start();
}

}  // namespace

int process_chunk(const PassStreams& streams, bool marker_place, const ScrambleKey& key,
                  PassState& state)
{
    std::FILE* input = streams.input;
    std::FILE* output = streams.output;
    // Length and type in one read, so that we know how much of them exists.
    std::uint8_t header[CHUNK_HEAD_SIZE];
    std::size_t got = std::fread(header, 1, sizeof header, input);
    char type[5] = {};
    if (got > CHUNK_LENGTH_SIZE)
        std::memcpy(type, header + CHUNK_LENGTH_SIZE, got - CHUNK_LENGTH_SIZE);
    std::int32_t length = length_from(header, std::min(got, CHUNK_LENGTH_SIZE));
    std::fprintf(streams.progress, "Chunk: %s Lenght: %ld\n",
                 printable_type(type, ZeroByte::ENDS_TYPE).text, static_cast<long>(length));

    // Of a chunk with no byte in the input, nothing is written, not even the marker.
    if (got == 0)
        return -1;
    bool whole_header = got == sizeof header;
    if (marker_place) {
        if (whole_header && type_is(type, MARKER_NAME)) {
            drop_marker(input, key, state);
            return 0;
        }
        write_u32_be(static_cast<std::int32_t>(MARKER_DATA_SIZE), output);
        std::fwrite(MARKER_CHUNK.data(), 1, MARKER_CHUNK.size(), output);
        state.direction = Direction::SCRAMBLE;
        state.image_data.start();
    }
    std::fwrite(header, 1, got, output);
    if (!whole_header)
        return -1;

    const bool idat = type_is(type, IDAT_NAME);
    const bool frame_data = state.combines_frames() && type_is(type, FDAT_NAME);
    const bool fresh_crc = idat || frame_data;
    DataRoute route{.key = fresh_crc ? &key : nullptr, .fresh_crc = fresh_crc};
    // The image data in the clear, for the key check: before the key when
    // scrambling, after it when restoring.
    if (idat) {
        if (state.direction == Direction::SCRAMBLE)
            route.clear_as_read = &state.image_data;
        else if (state.direction == Direction::RESTORE)
            route.clear_as_written = &state.image_data;
    }
    auto remaining = static_cast<std::uint32_t>(length);
    std::uint32_t crc = crc_add_block(crc_start(), head_type(header));
    if (frame_data) {
        // The sequence number stays readable: only the frame's data after it takes the key.
        const auto sequence = std::min(remaining, std::uint32_t{SEQUENCE_NUMBER_SIZE});
        crc = carry_data(input, output, sequence, {.fresh_crc = true}, crc);
        remaining = pass_stopped(input, output) ? 0 : remaining - sequence;
        if (state.direction == Direction::SCRAMBLE)
            state.frames_met = true;
    }
    crc = crc_finish(carry_data(input, output, remaining, route, crc));
    if (!pass_stopped(input, output)) {
        // Only as many CRC bytes go out as the input held.
        std::uint8_t stored[CHUNK_CRC_SIZE];
        std::size_t crc_got = std::fread(stored, 1, sizeof stored, input);
        if (fresh_crc)
            put_u32_be_at(stored, crc);
        std::fwrite(stored, 1, crc_got, output);
    }
    if (pass_stopped(input, output))
        return -1;
    state.last_length = static_cast<std::uint32_t>(length);
    return type_is(type, IEND_NAME) ? 1 : 0;
}
