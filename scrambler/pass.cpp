#include "scrambler/pass.h"

#include "common/file.h"
#include "png/chunk_type.h"
#include "png/stream.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>

int scramble_or_restore(const PassStreams& streams, const ScrambleKey& key, PassReport& report)
{
    report = PassReport{};
    if (check_signature(streams.input, streams.output) != 0)
        return -1;
    PassState state;
    int result = process_chunk(streams, false, key, state);
    const std::uint64_t marker_offset = PNG_SIGNATURE_SIZE + whole_chunk_size(state.last_length);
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
            report.marker_patch_offset = marker_offset + CHUNK_HEAD_SIZE;
            report.marker_patch = marker_data_and_crc(form, key_check_value(key.bytes));
        }
    }
    return 0;
}

std::optional<Direction> find_direction(int descriptor)
{
    std::uint8_t start[PNG_SIGNATURE_SIZE + CHUNK_HEAD_SIZE];
    ssize_t got = read_at(descriptor, start, 0);
    if (got < 0 || static_cast<std::size_t>(got) < PNG_SIGNATURE_SIZE)
        return std::nullopt;
    for (std::size_t i = 0; i < PNG_SIGNATURE_SIZE; ++i) {
        if (start[i] != PNG_SIGNATURE[i])
            return std::nullopt;
    }
    // The pass looks for the marker only after a whole first chunk that is not IEND.
    const std::uint8_t* first = start + PNG_SIGNATURE_SIZE;
    if (static_cast<std::size_t>(got) < sizeof start || type_is(head_type(first), IEND_NAME))
        return Direction::SCRAMBLE;
    off_t second = static_cast<off_t>(PNG_SIGNATURE_SIZE + whole_chunk_size(u32_be_at(first)));
    std::uint8_t header[CHUNK_HEAD_SIZE];
    got = read_at(descriptor, header, second);
    if (got < 0)
        return std::nullopt;
    bool marker =
        static_cast<std::size_t>(got) == sizeof header && type_is(head_type(header), MARKER_NAME);
    return marker ? Direction::RESTORE : Direction::SCRAMBLE;
}
