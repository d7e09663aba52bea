// Copies and comparisons between two open files, a block at a time, for the
// rewrite in place and the copy of the original it may need.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The unit of the reads and writes: large enough that a system call costs
// little per byte, small enough to stay in the processor's cache.
using Block = std::array<std::uint8_t, std::size_t{64} * 1024>;

// How many of the `left` bytes the next block takes.
std::size_t block_part(off_t left);

// Copies the first `size` bytes of `from` over those of `to`: in the kernel
// where it can (sharing the extents on a file system that reflinks, so that
// a full disk does not stop it), by reads and writes where it cannot.
// Returns 0, or -1 when a read or a write failed.
int copy_bytes(int from, int to, off_t size, Block& block);

// Whether the first `size` bytes of `a` and `b` are the same.
bool same_bytes(int a, int b, off_t size, Block& block_a, Block& block_b);
