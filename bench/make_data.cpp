// Makes the benchmark inputs: Italian-like text with about 3 % accented
// letters, as Latin-1 and as its code page 850 twin; two PNG files with the
// same number of chunks, one of about 100 MB (64 KiB IDAT chunks of
// incompressible pixels) and one of about 1 MB; and a folder batch/ of
// BATCH_FILES PNG files of 50 to 500 KB, for one run of a tool per file.
//
//   make_data DIRECTORY TEXT_MIB BIG_PNG_MB BATCH_FILES
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Words with their accented letters written as markers: 1 a grave, 2 e grave,
// 3 e acute, 4 i grave, 5 o grave, 6 u grave, 7 c cedilla.
constexpr std::string_view WORDS[] = {
    "perch3", "citt1",    "caff2",  "universit1", "gi1",    "pi6",    "cos4",   "libert1",
    "oggi",   "domani",   "casa",   "strada",     "giorno", "sera",   "acqua",  "pane",
    "vino",   "mare",     "sole",   "luna",       "tempo",  "lavoro", "amico",  "scuola",
    "libro",  "parola",   "quando", "sempre",     "ancora", "niente", "tutto",  "questo",
    "quello", "perci5",   "per",    "con",        "della",  "nella",  "il",     "la",
    "che",    "non",      "una",    "sono",       "essere", "avere",  "fare",   "dire",
    "andare", "vedere",   "sapere", "potere",     "volere", "dovere", "venire", "stare",
    "porta",  "finestra", "tavola", "sedia",      "gar7on", "strada", "paese",  "mondo",
};

constexpr unsigned char LATIN1[] = {0, 0xE0, 0xE8, 0xE9, 0xEC, 0xF2, 0xF9, 0xE7};
constexpr unsigned char CP850[] = {0, 0x85, 0x8A, 0x82, 0x8D, 0x95, 0x97, 0x87};

std::FILE* open_for_writing(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return file;
}

void close_checked(std::FILE* file, const std::string& path)
{
    if (std::ferror(file) != 0 || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void make_texts(const std::string& directory, std::size_t size)
{
    std::string latin1_path = directory + "/text-latin1.txt";
    std::string cp850_path = directory + "/text-cp850.txt";
    std::FILE* latin1 = open_for_writing(latin1_path);
    std::FILE* cp850 = open_for_writing(cp850_path);
    std::mt19937 random(2026);
    std::string line_latin1, line_cp850;
    std::size_t written = 0;
    while (written < size) {
        line_latin1.clear();
        line_cp850.clear();
        for (int word = 0; word < 12; ++word) {
            for (char c : WORDS[random() % std::size(WORDS)]) {
                if (c >= '1' && c <= '7') {
                    line_latin1 += static_cast<char>(LATIN1[c - '0']);
                    line_cp850 += static_cast<char>(CP850[c - '0']);
                } else {
                    line_latin1 += c;
                    line_cp850 += c;
                }
            }
            line_latin1 += ' ';
            line_cp850 += ' ';
        }
        line_latin1.back() = '\n';
        line_cp850.back() = '\n';
        std::size_t take = std::min(line_latin1.size(), size - written);
        std::fwrite(line_latin1.data(), 1, take, latin1);
        std::fwrite(line_cp850.data(), 1, take, cp850);
        written += take;
    }
    close_checked(latin1, latin1_path);
    close_checked(cp850, cp850_path);
}

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

void write_chunk(std::FILE* file, std::string_view type, std::string_view data)
{
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(data.size()));
    header += type;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string trailer;
    put_be32(trailer, static_cast<std::uint32_t>(crc));
    std::fwrite(header.data(), 1, header.size(), file);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fwrite(trailer.data(), 1, trailer.size(), file);
}

// An RGB image of random pixels, compressed at level 0 so that its size is its
// pixels' size, with the zlib stream cut into `chunks` IDAT chunks.
void make_png(const std::string& path, std::uint32_t width, std::uint32_t height,
              std::size_t chunks)
{
    std::mt19937 random(width ^ height);
    std::string raw;
    std::size_t row_bytes = 1 + static_cast<std::size_t>(width) * 3;
    raw.reserve(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // filter type None
        for (std::size_t x = 1; x < row_bytes; ++x)
            raw += static_cast<char>(random());
    }
    uLongf compressed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(compressed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  0) != Z_OK) {
        std::fprintf(stderr, "compression failed\n");
        std::exit(1);
    }
    compressed.resize(compressed_size);

    std::FILE* file = open_for_writing(path);
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    write_chunk(file, "IHDR", header);
    std::size_t piece = (compressed.size() + chunks - 1) / chunks;
    for (std::size_t at = 0; at < compressed.size(); at += piece)
        write_chunk(file, "IDAT", std::string_view(compressed).substr(at, piece));
    write_chunk(file, "IEND", "");
    close_checked(file, path);
}

std::string compressed_at(const std::string& raw, int level)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  level) != Z_OK) {
        std::fprintf(stderr, "compression failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string rgb_header(std::uint32_t width, std::uint32_t height)
{
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    return header + std::string("\x08\x02\x00\x00\x00", 5);
}

// Chunks of `type` holding `stream` in pieces of 64 KiB, each after the
// sequence number `sequence` counts on when given.
void write_pieces(std::FILE* file, std::string_view type, const std::string& stream,
                  std::uint32_t* sequence = nullptr)
{
    constexpr std::size_t PIECE = std::size_t{64} * 1024;
    for (std::size_t at = 0; at < stream.size(); at += PIECE) {
        std::string data;
        if (sequence != nullptr)
            put_be32(data, (*sequence)++);
        data += std::string_view(stream).substr(at, PIECE);
        write_chunk(file, type, data);
    }
}

// A photo-like RGB image: smooth light with a little noise on it, each row
// filtered with Sub as encoders do, compressed at zlib's default level 6.
// At 4000 x 3000 it holds about 20 MB of image data.
void make_photo(const std::string& path, std::uint32_t width, std::uint32_t height)
{
    std::mt19937 random(4000);
    std::string raw;
    std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    raw.reserve((row_bytes + 1) * height);
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                int light =
                    static_cast<int>((x * (c + 1) / 31 + y * (3 - c) / 23 + (x ^ y) / 97) % 200);
                int noise = static_cast<int>(random() % 11) - 5;
                row[x * 3 + c] =
                    static_cast<std::uint8_t>(std::max(0, std::min(255, 28 + light + noise)));
            }
        }
        raw += '\1';  // Sub: each byte less the one of the pixel before
        for (std::size_t i = 0; i < row_bytes; ++i)
            raw += static_cast<char>(row[i] - (i >= 3 ? row[i - 3] : 0));
    }
    const std::string stream = compressed_at(raw, 6);
    std::FILE* file = open_for_writing(path);
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    write_chunk(file, "IHDR", rgb_header(width, height));
    write_pieces(file, "IDAT", stream);
    write_chunk(file, "IEND", "");
    close_checked(file, path);
}

// An animation of about `size` bytes of random RGB pixels stored like the big
// image's (zlib level 0): the default image the first frame, and after it
// frames of the whole canvas and of its lower half, in 64 KiB fdAT chunks.
void make_animation(const std::string& path, std::uint32_t width, std::uint32_t height,
                    std::size_t size)
{
    std::mt19937 random(width ^ height ^ 0xA9);
    auto frame_stream = [&](std::uint32_t frame_height) {
        std::string raw;
        std::size_t row_bytes = 1 + static_cast<std::size_t>(width) * 3;
        raw.reserve(row_bytes * frame_height);
        for (std::uint32_t y = 0; y < frame_height; ++y) {
            raw += '\0';
            for (std::size_t x = 1; x < row_bytes; ++x)
                raw += static_cast<char>(random());
        }
        return compressed_at(raw, 0);
    };
    const std::string whole = frame_stream(height);
    const std::string half = frame_stream(height / 2);
    std::size_t frames = std::max<std::size_t>(2, 1 + (size - std::min(size, whole.size())) * 2 /
                                                          (whole.size() + half.size()));
    std::FILE* file = open_for_writing(path);
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    write_chunk(file, "IHDR", rgb_header(width, height));
    std::string control;
    put_be32(control, static_cast<std::uint32_t>(frames));
    put_be32(control, 0);
    write_chunk(file, "acTL", control);
    std::uint32_t sequence = 0;
    auto frame_control = [&](std::uint32_t frame_height) {
        std::string data;
        put_be32(data, sequence++);
        put_be32(data, width);
        put_be32(data, frame_height);
        put_be32(data, 0);
        put_be32(data, height - frame_height);
        data += std::string("\x00\x01\x00\x0a\x00\x00", 6);
        write_chunk(file, "fcTL", data);
    };
    frame_control(height);
    write_pieces(file, "IDAT", whole);
    for (std::size_t frame = 1; frame < frames; ++frame) {
        bool halved = frame % 2 == 1;
        frame_control(halved ? height / 2 : height);
        write_pieces(file, "fdAT", halved ? half : whole, &sequence);
    }
    write_chunk(file, "IEND", "");
    close_checked(file, path);
}

// Files of 50 to 500 KB in 8 KiB IDAT chunks, as a folder of photos might
// hold them, their sizes spread evenly.
void make_batch(const std::string& directory, std::size_t count)
{
    const std::string folder = directory + "/batch";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(folder.c_str());
        std::exit(1);
    }
    constexpr std::size_t IDAT_SIZE = std::size_t{8} * 1024;
    constexpr std::uint32_t WIDTH = 256;
    constexpr std::size_t ROW_BYTES = 1 + WIDTH * 3;
    constexpr std::size_t SMALLEST = 50'000;
    constexpr std::size_t LARGEST = 500'000;
    std::mt19937 random(300);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t size = SMALLEST + random() % (LARGEST - SMALLEST + 1);
        auto height = static_cast<std::uint32_t>(size / ROW_BYTES);
        std::size_t chunks = (height * ROW_BYTES + IDAT_SIZE - 1) / IDAT_SIZE;
        char name[32];
        std::snprintf(name, sizeof name, "/%03zu.png", i);
        make_png(folder + name, WIDTH, height, chunks);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_data DIRECTORY TEXT_MIB BIG_PNG_MB BATCH_FILES\n");
        return 2;
    }
    std::string directory = argv[1];
    std::size_t text_size = std::strtoull(argv[2], nullptr, 10) << 20;
    std::size_t big_size = std::strtoull(argv[3], nullptr, 10) * 1000 * 1000;

    make_texts(directory, text_size);

    // The big image's IDAT chunks hold 64 KiB each; the small image, of about
    // a hundredth of the size, is cut into as many chunks.
    constexpr std::size_t IDAT_SIZE = std::size_t{64} * 1024;
    constexpr std::uint32_t WIDTH = 2048;
    std::size_t row_bytes = 1 + WIDTH * 3;
    auto big_height = static_cast<std::uint32_t>(big_size / row_bytes);
    std::size_t chunks =
        (static_cast<std::size_t>(big_height) * row_bytes + IDAT_SIZE - 1) / IDAT_SIZE;
    make_png(directory + "/big.png", WIDTH, big_height, chunks);
    auto small_height = std::max<std::uint32_t>(1, big_height / 100);
    make_png(directory + "/small.png", WIDTH, small_height, chunks);
    make_batch(directory, std::strtoull(argv[4], nullptr, 10));
    // The photo at its full size beside the 100 MB image, a fifth of each side beside a smaller
    // one.
    constexpr std::size_t FULL_SIZE = 100'000'000;
    const bool full = big_size >= FULL_SIZE;
    make_photo(directory + "/photo.png", full ? 4000 : 800, full ? 3000 : 600);
    make_animation(directory + "/animation.png", WIDTH, 680, big_size);
    return 0;
}
