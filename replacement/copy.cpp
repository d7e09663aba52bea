#include "replacement/copy.h"

#include "common/file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

std::size_t block_part(off_t left)
{
    constexpr auto BLOCK_BYTES = static_cast<off_t>(std::tuple_size_v<Block>);
    return static_cast<std::size_t>(std::min(left, BLOCK_BYTES));
}

int copy_bytes(int from, int to, off_t size, Block& block)
{
    off_t done = 0;
    while (done < size) {
        off_t in = done;
        off_t out = done;
        ssize_t copied =
            copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            break;
        done += copied;
    }
    while (done < size) {
        ssize_t got = read_at(from, {block.data(), block_part(size - done)}, done);
        if (got <= 0 || write_all_at(to, {block.data(), static_cast<std::size_t>(got)}, done) != 0)
            return -1;
        done += got;
    }
    return 0;
}

bool same_bytes(int a, int b, off_t size, Block& block_a, Block& block_b)
{
    for (off_t done = 0; done < size;) {
        const std::size_t wanted = block_part(size - done);
        if (read_at(a, {block_a.data(), wanted}, done) != static_cast<ssize_t>(wanted) ||
            read_at(b, {block_b.data(), wanted}, done) != static_cast<ssize_t>(wanted) ||
            std::memcmp(block_a.data(), block_b.data(), wanted) != 0)
            return false;
        done += static_cast<off_t>(wanted);
    }
    return true;
}
