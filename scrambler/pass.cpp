#include "scrambler/pass.h"

#include "common/file.h"
#include "png/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t SIGNATURE_SIZE = 8;
// Length, type and CRC around a chunk's data.
constexpr std::uint64_t CHUNK_FRAME_SIZE = 12;

}  // namespace

int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key,
                    PassReport& report)
{
    report = PassReport{};
    if (check_signature(input, output) != 0)
        return -1;
    PassState state;
    int result = process_chunk(input, output, 0, key, &state);
    const std::uint64_t marker_offset = SIGNATURE_SIZE + CHUNK_FRAME_SIZE + state.last_length;
    if (result == 0)
        result = process_chunk(input, output, 1, key, &state);
    while (result == 0)
        result = process_chunk(input, output, 0, key, &state);
    if (result == 1)
        state.image_data.finish();

    if (state.direction == PassState::Direction::restoring) {
        if (state.key_value_differs)
            report.verdict = KeyVerdict::key_value_differs;
        else if (state.form->image_data_checked && state.image_data.mismatch())
            report.verdict = KeyVerdict::image_data_differs;
    } else if (state.direction == PassState::Direction::scrambling) {
        const MarkerForm& form = marker_form_for(state.frames_met, !state.image_data.mismatch());
        if (&form != &STILL_IMAGE_FORM) {
            report.marker_patch_due = true;
            report.marker_patch_offset = marker_offset + MARKER_DATA_OFFSET;
            report.marker_patch = marker_data_and_crc(form, key_check_value(key.bytes));
        }
    }
    return 0;
}

int patch_marker(int fd, const PassReport& report)
{
    if (!report.marker_patch_due)
        return 0;
    const std::size_t size = report.marker_patch.size();
    ssize_t written = -1;
    do {
        written = pwrite(fd, report.marker_patch.data(), size,
                         static_cast<off_t>(report.marker_patch_offset));
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(size) ? 0 : -1;
}

ScrambleDirection find_direction(int descriptor)
{
    constexpr std::size_t HEADER_SIZE = 8;  // a chunk's length and type
    std::uint8_t start[SIGNATURE_SIZE + HEADER_SIZE];
    ssize_t got = read_at(descriptor, start, 0);
    if (got < 0)
        return ScrambleDirection::unknown;
    if (static_cast<std::size_t>(got) < SIGNATURE_SIZE)
        return ScrambleDirection::unknown;
    for (std::size_t i = 0; i < SIGNATURE_SIZE; ++i) {
        if (start[i] != PNG_SIGNATURE[i])
            return ScrambleDirection::unknown;
    }
    // The pass looks for the marker only after a whole first chunk that is not IEND.
    if (static_cast<std::size_t>(got) < sizeof start ||
        std::memcmp(start + SIGNATURE_SIZE + 4, "IEND", 4) == 0)
        return ScrambleDirection::scramble;
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i)
        length = length << 8 | start[SIGNATURE_SIZE + i];
    off_t second = static_cast<off_t>(SIGNATURE_SIZE + CHUNK_FRAME_SIZE + length);
    std::uint8_t header[HEADER_SIZE];
    got = read_at(descriptor, header, second);
    if (got < 0)
        return ScrambleDirection::unknown;
    bool marker = static_cast<std::size_t>(got) == sizeof header &&
                  std::memcmp(header + 4, MARKER_TYPE.data(), MARKER_TYPE.size()) == 0;
    return marker ? ScrambleDirection::restore : ScrambleDirection::scramble;
}
