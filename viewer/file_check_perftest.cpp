// The floor under lumvex -k: zlib inflating a PNG file's image data, held in
// memory, as bare as it comes (with zlib's own Adler-32, and without it), and
// ISA-L's inflate where it is built, beside the whole check fed the same IDAT
// chunks with each, which adds the CRC, its own Adler-32 and the walk over
// the rows.
//
//   check_perftest [PNG_FILE] [benchmark options]
//
// Without a file, a 4 MB image of random pixels stored uncompressed, like
// the benchmark's, is made here.
#include "viewer/file_check.h"

#include "common/file.h"
#include "tests/stream_fixture.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One chunk cut out of the file. The fifth byte of the type stays zero, so the type can be
// compared with strcmp and passed to begin_chunk; the CRC is the stored one, not one computed
// here.
struct Chunk {
    char type[5];
    std::string data;
    std::uint32_t crc;
};

// Splits a PNG file into its chunks in file order. A chunk takes 12 bytes besides its data
// (length, type and CRC, 4 each), so the walk starts after the 8-byte signature and moves on by 12
// + length. The loop's condition also keeps the subtraction below from wrapping.
std::vector<Chunk> chunks_of(const std::string& png)
{
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t length = be32_at(png, at);
        // Comparing with what is left, rather than adding to `at`, cannot overflow however large
        // the length. A chunk that runs past the end is dropped, and those before it are kept.
        if (length > png.size() - at - 12)
            break;
        Chunk chunk{};
        std::memcpy(chunk.type, png.data() + at + 4, 4);
        chunk.data = png.substr(at + 8, length);
        chunk.crc = be32_at(png, at + 8 + length);
        chunks.push_back(chunk);
        at += 12 + length;
    }
    return chunks;
}

// A file that cannot be opened gives an empty string, so chunks_of finds no chunks and main
// reports that there is no image data.
std::string read_whole(const char* path)
{
    std::string bytes;
    File file(std::fopen(path, "rb"));
    if (!file)
        return bytes;
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes.append(block, got);
    return bytes;
}

// An RGB image of 2048 x 680 random pixels, compressed at level 0.
std::string made_image()
{
    const std::uint32_t width = 2048;
    const std::uint32_t height = 680;
    // The fixed seed makes the same pixels on every run, so timings can be compared.
    std::mt19937 random(7);
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each row starts with its filter type, 0 for none. With 6144 bytes of pixels a row takes
        // 6145, and the 680 rows come to 4,178,600 bytes.
        raw += '\0';
        for (std::uint32_t x = 0; x < width * 3; ++x)
            raw += static_cast<char>(random());
    }
    // compressBound gives the most that the stream can need; compress2 then sets `size` to what it
    // wrote, and the string is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string stream(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 0);
    stream.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    auto add_chunk = [&](const char* type, const std::string& data) {
        png += be32(static_cast<std::uint32_t>(data.size()));
        // The CRC covers the type and the data, but not the length.
        std::string covered = type + data;
        png += covered;
        png += be32(static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()))));
    };
    // The length of 5 is needed because the bytes include zeros, at which a plain C string would
    // end. They are bit depth 8, colour type 2 (RGB), and 0 for compression, filter and interlace.
    std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    add_chunk("IHDR", header);
    for (std::size_t at = 0; at < stream.size(); at += 65536)
        add_chunk("IDAT", stream.substr(at, 65536));
    add_chunk("IEND", "");
    return png;
}

// Counts compressed bytes, as they lie in the IDAT chunks. The two bare inflate benchmarks base
// their throughput on it.
std::size_t image_data_size(const std::vector<Chunk>& chunks)
{
    std::size_t size = 0;
    for (const Chunk& chunk : chunks)
        size += std::strcmp(chunk.type, "IDAT") == 0 ? chunk.data.size() : 0;
    return size;
}

void inflate_image_data(benchmark::State& state, const std::vector<Chunk>& chunks, bool zlib_checks)
{
    std::vector<std::uint8_t> output(std::size_t{256} * 1024);
    for (auto _ : state) {
        z_stream stream{};
        inflateInit(&stream);
        // Turns off zlib's computing and comparing of the Adler-32. It has to follow inflateInit,
        // which sets up the state that it changes.
        if (!zlib_checks)
            inflateValidate(&stream, 0);
        int result = Z_OK;
        for (const Chunk& chunk : chunks) {
            // The IDAT chunks carry one stream between them, so the state lives on from chunk to
            // chunk; once the stream has ended or failed, the chunks left are passed over.
            if (std::strcmp(chunk.type, "IDAT") != 0 || result != Z_OK)
                continue;
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data.data()));
            stream.avail_in = static_cast<uInt>(chunk.data.size());
            do {
                stream.next_out = output.data();
                stream.avail_out = static_cast<uInt>(output.size());
                result = inflate(&stream, Z_NO_FLUSH);
            } while (result == Z_OK && stream.avail_out == 0);
        }
        benchmark::DoNotOptimize(stream.total_out);
        inflateEnd(&stream);
        if (result != Z_STREAM_END)
            state.SkipWithError("the image data is not one whole zlib stream");
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * image_data_size(chunks)));
}

// Reads the fields at their fixed places in IHDR, up to byte 12, so the caller must have made sure
// that there are 13 bytes.
ImageHeader header_of(const std::string& data)
{
    ImageHeader header;
    header.width = be32_at(data, 0);
    header.height = be32_at(data, 4);
    header.bit_depth = static_cast<std::uint8_t>(data[8]);
    header.color_type = static_cast<std::uint8_t>(data[9]);
    header.compression = static_cast<std::uint8_t>(data[10]);
    header.filter = static_cast<std::uint8_t>(data[11]);
    header.interlace = static_cast<std::uint8_t>(data[12]);
    return header;
}

// The image data through the check's own inflater, without the walk.
void inflater_image_data(benchmark::State& state, const std::vector<Chunk>& chunks,
                         InflateBackend backend)
{
    std::vector<std::uint8_t> output(std::size_t{256} * 1024);
    // One inflater serves every iteration, and start() begins the stream afresh; the bare zlib
    // benchmark sets up and frees its state each time instead.
    Inflater inflater(backend);
    for (auto _ : state) {
        inflater.start();
        InflateStatus status = InflateStatus::MORE;
        for (const Chunk& chunk : chunks) {
            if (std::strcmp(chunk.type, "IDAT") != 0 || status != InflateStatus::MORE)
                continue;
            std::span input(reinterpret_cast<const std::uint8_t*>(chunk.data.data()),
                            chunk.data.size());
            for (;;) {
                InflateStep step = inflater.step(input, output);
                benchmark::DoNotOptimize(output.data());
                benchmark::DoNotOptimize(step.passed_through.data());
                input = input.subspan(step.used);
                status = step.status;
                // A full buffer may mean that more output is waiting, even with no input left. A
                // step that uses the last input and produces 262,144 bytes is therefore followed
                // by another, while one that produces 100,000 ends the chunk.
                if (status != InflateStatus::MORE ||
                    (input.empty() && step.produced < output.size()))
                    break;
            }
        }
        if (status != InflateStatus::END)
            state.SkipWithError("the image data is not one whole zlib stream");
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * image_data_size(chunks)));
}

// What show_chunk hands the check, without the reading. A sound image makes
// no findings, and the count is never asked for, so nothing is printed.
void check_chunks(benchmark::State& state, const std::vector<Chunk>& chunks, InflateBackend backend)
{
    std::size_t size = 0;
    const InflaterChoice choice = InflaterChoice::first_pass(backend == InflateBackend::ISAL, 0);
    for (auto _ : state) {
        // The check carries what earlier chunks have shown, so each iteration needs a new one. It
        // keeps a reference to the output, which must therefore be declared first and outlive it.
        ReportOutput output;
        FileCheck check(output, choice);
        size = 0;
        for (const Chunk& chunk : chunks) {
            check.begin_chunk(chunk.type, static_cast<std::int32_t>(chunk.data.size()));
            // Only an IHDR of exactly 13 bytes can go through header_of; one of another length is
            // handed over as plain data.
            if (std::strcmp(chunk.type, "IHDR") == 0 && chunk.data.size() == 13)
                check.add_header(header_of(chunk.data));
            else
                check.add_data(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data.data()),
                                         chunk.data.size()));
            // Always whole, since chunks_of keeps only complete chunks.
            check.end_chunk(chunk.crc, true);
            size += chunk.data.size();
        }
    }
    // Counts the data of all chunks, not just IDAT: for the image made here, 13 bytes more than
    // the inflate benchmarks count, for its IHDR.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char* argv[])
{
    // A first argument that starts with "--" is a benchmark option, not a path.
    const bool named = argc > 1 && std::strncmp(argv[1], "--", 2) != 0;
    const std::vector<Chunk> chunks = chunks_of(named ? read_whole(argv[1]) : made_image());
    if (image_data_size(chunks) == 0) {
        std::fprintf(stderr, "check_perftest: no image data in %s\n",
                     named ? argv[1] : "the image made here");
        return 2;
    }
    // Takes the path out before the benchmark library reads the arguments: the program's name
    // moves into its place and argv steps forward, so "prog a.png --x" becomes "prog --x". The
    // message above needs the path, so this comes after it.
    if (named) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    benchmark::RegisterBenchmark("zlib_inflate", inflate_image_data, chunks, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("zlib_inflate_unchecked", inflate_image_data, chunks, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("check_chunks", check_chunks, chunks, InflateBackend::ZLIB)
        ->Unit(benchmark::kMillisecond);
    // The ISA-L pair is registered only where that backend is built in; elsewhere the three zlib
    // benchmarks run alone.
    if (inflate_backend_available(InflateBackend::ISAL)) {
        benchmark::RegisterBenchmark("isal_inflate", inflater_image_data, chunks,
                                     InflateBackend::ISAL)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("check_chunks_isal", check_chunks, chunks,
                                     InflateBackend::ISAL)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
