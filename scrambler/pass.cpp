#include "scrambler/pass.h"

#include "png/stream.h"

#include <unistd.h>

#include <cerrno>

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
