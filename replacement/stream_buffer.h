// The buffer of the two streams of a run: the named file read, the temporary
// file written. Whole 64 KiB writes instead of a small one and a large one
// per piece written: the file system syncs the result markedly faster.
// Larger buffers fall out of the processor's cache and cost more than they save.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

inline constexpr std::size_t STREAM_BUFFER_SIZE = std::size_t{64} * 1024;

// The buffer must outlive the stream.
inline void set_large_buffer(std::FILE* stream, std::unique_ptr<char[]>& buffer)
{
    buffer.reset(new char[STREAM_BUFFER_SIZE]);
    (void)std::setvbuf(stream, buffer.get(), _IOFBF, STREAM_BUFFER_SIZE);
}
