// Inflating a zlib stream (RFC 1950) piece by piece through the caller's
// buffers, in constant memory, with one of two inflaters behind the same
// calls:
// - zlib, whose verdict lumvex reports. It takes the window that the stream's
//   header names, as libpng has it do; where that window is under 32 KiB,
//   which distances reach back depends on where each call's output began,
//   and the caller gives the output in the pieces libpng gives it.
// - ISA-L's faster inflate, where the build found it and its library loads,
//   and whose stored blocks are not copied but handed over as they are,
//   which vouches for a stream or gives up on it: it ends a stream only where
//   zlib ends it too, with the same bytes out; any other stream it gives up
//   on (ERROR, with no message), for zlib to judge. It reads each block's
//   header first and holds it to zlib's rules (deflate_header.h), and it
//   takes no stream whose window is under 32 KiB.
// Neither verifies the stream's Adler-32: the caller computes it over what
// comes out, at memory speed, and compares it with the value the stream
// stores, which is given here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

enum class InflateBackend { ZLIB, ISAL };

// Whether the backend can run: zlib always; ISA-L where it was built in and
// its library loads. The first question about ISA-L loads it.
bool inflate_backend_available(InflateBackend backend);

enum class InflateStatus {
    MORE,   // every input byte used or the output full: go on
    END,    // the stream ended, its check value included
    ERROR,  // zlib: the stream is broken, `message` says how; ISA-L: given up
};

struct InflateStep {
    InflateStatus status = InflateStatus::MORE;
    std::size_t used = 0;      // input bytes taken
    std::size_t produced = 0;  // output bytes written
    const char* message = nullptr;
    // ISA-L: the next bytes out are a stored block's, handed over where they
    // stand in the input (valid as long as it is) rather than copied into
    // the output; a step that hands them over produces nothing.
    std::span<const std::uint8_t> passed_through;
};

class Inflater {
public:
    explicit Inflater(InflateBackend backend);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    InflateBackend backend() const { return backend_; }
    // Begins a new stream. False when the backend could not get its memory,
    // or ISA-L does not load.
    bool start();
    // Takes what it can of `input` and writes what it can into `output`.
    // After MORE, call again with the input not yet used, or with new input
    // once all of it is used and the output was not filled.
    InflateStep step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    // After END: the Adler-32 the stream stores.
    std::uint32_t stored_check() const { return stored_check_; }

private:
    struct Zlib;
    struct Isal;
    InflateStep step_zlib(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    InflateStep step_isal(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

    InflateBackend backend_;
    std::unique_ptr<Zlib> zlib_;
    std::unique_ptr<Isal> isal_;
    std::uint32_t stored_check_ = 0;
};
