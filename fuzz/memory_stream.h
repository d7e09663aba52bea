// What the fuzz targets need to run tool code in memory: a stream whose
// bytes can be read back, standard output caught for the length of a call
// (the real file descriptors stay with the fuzzer and the sanitizers), and a
// failed property that names itself before the fuzzer records the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// An open_memstream stream that frees its buffer when it goes.
class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&buffer_, &size_)) {}
    ~MemoryStream()
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(buffer_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* get() const { return stream_; }
    std::string contents()
    {
        std::fflush(stream_);
        return {buffer_, size_};
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// Points the C library's `stdout` at a memory stream while it lives; glibc
// lets the variable be assigned, and file descriptor 1 is never touched.
class CapturedOutput {
public:
    CapturedOutput() : saved_(stdout) { stdout = stream_.get(); }
    ~CapturedOutput() { stdout = saved_; }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() { return stream_.contents(); }

private:
    MemoryStream stream_;
    std::FILE* saved_;
};

// A property that does not hold: say which, then abort so that the fuzzer
// keeps the input.
inline void require(bool holds, const char* property)
{
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", property);
        std::abort();
    }
}
