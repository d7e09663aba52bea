#include "scrambler/pass.h"

#include "common/file.h"
#include "png/stream.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t SIGNATURE_SIZE = 8;
// Length, type and CRC around a chunk's data.
constexpr std::uint64_t CHUNK_FRAME_SIZE = 12;

}  // namespace

int scramble_or_restore(const PassStreams& streams, const ScrambleKey& key, PassReport& report)
{
    report = PassReport{};
    if (check_signature(streams.input, streams.output) != 0)
        return -1;
    PassState state;
    int result = process_chunk(streams, false, key, state);
    const std::uint64_t marker_offset = SIGNATURE_SIZE + CHUNK_FRAME_SIZE + state.last_length;
    if (result == 0)
        result = process_chunk(streams, true, key, state);
    while (result == 0)
        result = process_chunk(streams, false, key, state);
    if (result == 1)
        state.image_data.finish();

    if (state.direction == Direction::RESTORE) {
        if (state.key_value_differs)
            report.verdict = KeyVerdict::KEY_VALUE_DIFFERS;
        else if (state.form->image_data_checked && state.image_data.mismatch())
            report.verdict = KeyVerdict::IMAGE_DATA_DIFFERS;
    } else if (state.direction == Direction::SCRAMBLE) {
        const MarkerForm& form = marker_form_for(state.frames_met, !state.image_data.mismatch());
        if (&form != &STILL_IMAGE_FORM) {
            report.marker_patch_due = true;
            report.marker_patch_offset = marker_offset + MARKER_DATA_OFFSET;
            report.marker_patch = marker_data_and_crc(form, key_check_value(key.bytes));
        }
    }
    return 0;
}

std::optional<Direction> find_direction(int descriptor)
{
    constexpr std::size_t HEADER_SIZE = 8;  // a chunk's length and type
    std::uint8_t start[SIGNATURE_SIZE + HEADER_SIZE];
    ssize_t got = read_at(descriptor, start, 0);
    if (got < 0 || static_cast<std::size_t>(got) < SIGNATURE_SIZE)
        return std::nullopt;
    for (std::size_t i = 0; i < SIGNATURE_SIZE; ++i) {
        if (start[i] != PNG_SIGNATURE[i])
            return std::nullopt;
    }
    // The pass looks for the marker only after a whole first chunk that is not IEND.
    if (static_cast<std::size_t>(got) < sizeof start ||
        std::memcmp(start + SIGNATURE_SIZE + 4, "IEND", 4) == 0)
        return Direction::SCRAMBLE;
    const std::uint32_t length = u32_be_at(start + SIGNATURE_SIZE);
    off_t second = static_cast<off_t>(SIGNATURE_SIZE + CHUNK_FRAME_SIZE + length);
    std::uint8_t header[HEADER_SIZE];
    got = read_at(descriptor, header, second);
    if (got < 0)
        return std::nullopt;
    bool marker = static_cast<std::size_t>(got) == sizeof header &&
                  std::memcmp(header + 4, MARKER_TYPE.data(), MARKER_TYPE.size()) == 0;
    return marker ? Direction::RESTORE : Direction::SCRAMBLE;
}
