// Inflating a zlib stream (RFC 1950) piece by piece through the caller's
// buffers, in constant memory, with zlib or, where the build found it,
// ISA-L's faster inflate behind the same calls. Neither verifies the
// stream's Adler-32: the caller computes it over what comes out, at memory
// speed, and compares it with the value the stream stores, which is given
// here. A stream's faults come out as zlib words them, except for a broken
// deflate body under ISA-L, which names the fault in its own words, and
// sometimes later than zlib: ImageDataCheck reads such a stream again with
// zlib, whose words lumvex reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

enum class InflateBackend { zlib, isal };

// Whether the backend can run: zlib always; ISA-L where it was built in and
// its library loads (asking loads it).
bool inflate_backend_built(InflateBackend backend);

// ISA-L where it was built, else zlib. An inflater of ISA-L's inflates with
// zlib where the library does not load.
InflateBackend fastest_inflate_backend();

enum class InflateStatus {
    more,   // every input byte used or the output full: go on
    end,    // the stream ended, its check value included
    error,  // the stream is broken; `message` says how
};

struct InflateStep {
    InflateStatus status = InflateStatus::more;
    std::size_t used = 0;      // input bytes taken
    std::size_t produced = 0;  // output bytes written
    const char* message = nullptr;
};

class Inflater {
public:
    explicit Inflater(InflateBackend backend);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The backend that inflates; ISA-L's may turn to zlib at the first start().
    InflateBackend backend() const { return backend_; }
    // Begins a new stream. False when the backend could not get its memory.
    bool start();
    // Takes what it can of `input` and writes what it can into `output`.
    // After `more`, call again with the input not yet used, or with new
    // input once all of it is used and the output was not filled.
    InflateStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    // After `end`: the Adler-32 the stream stores.
    std::uint32_t stored_check() const { return last_four_; }

private:
    struct Zlib;
    struct Isal;
    InflateStep step_zlib(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    InflateStep step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    void remember(std::span<const std::uint8_t> used);

    InflateBackend backend_;
    std::unique_ptr<Zlib> zlib_;
    std::unique_ptr<Isal> isal_;
    std::uint32_t last_four_ = 0;  // the last four input bytes taken
};
