// The buffer of kavrel's two streams. Whole 64 KiB writes instead of a small
// and a large one per chunk: the file system syncs the result markedly faster.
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
