#include "scrambler/pass.h"

#include "png/stream.h"
#include "scrambler/key_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Reads up to `size` bytes at `offset`; how many it got, or -1 on a read error.
ssize_t read_at(int descriptor, std::uint8_t* bytes, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = pread(descriptor, bytes + done, size - done,
                            offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key,
                    KeyCheck* key_check)
{
    if (check_signature(input, output) != 0)
        return -1;
    int result = process_chunk(input, output, 0, key, key_check);
    if (result == 0)
        result = process_chunk(input, output, 1, key, key_check);
    while (result == 0)
        result = process_chunk(input, output, 0, key, key_check);
    if (result == 1 && key_check != nullptr)
        key_check->finish();
    return 0;
}

ScrambleDirection find_direction(int descriptor)
{
    constexpr std::size_t SIGNATURE_SIZE = 8;
    constexpr std::size_t HEADER_SIZE = 8;  // a chunk's length and type
    constexpr std::size_t CRC_SIZE = 4;
    std::uint8_t start[SIGNATURE_SIZE + HEADER_SIZE];
    ssize_t got = read_at(descriptor, start, sizeof start, 0);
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
    off_t second = static_cast<off_t>(sizeof start) + static_cast<off_t>(length) +
                   static_cast<off_t>(CRC_SIZE);
    std::uint8_t header[HEADER_SIZE];
    got = read_at(descriptor, header, sizeof header, second);
    if (got < 0)
        return ScrambleDirection::unknown;
    bool marker = static_cast<std::size_t>(got) == sizeof header &&
                  std::memcmp(header + 4, MARKER_TYPE.data(), MARKER_TYPE.size()) == 0;
    return marker ? ScrambleDirection::restore : ScrambleDirection::scramble;
}
