// The rules for ancillary chunks, as a viewer's decoder (libpng) reads them:
// where each chunk type may stand, whether it may come again, the lengths it
// may have for the image's colour type, and what its fields may hold. One
// table says it for every type; chunks of other types pass. A chunk is fed
// in as the check reads it, in pieces, so that nothing is kept but a few
// bytes of its start; a compressed text is inflated through a fixed buffer.
// Each chunk gives at most one finding: the first rule it breaks, in the
// order place, repetition, length, contents, as a decoder tells them apart.
#pragma once

#include "viewer/icc_profile.h"
#include "viewer/inflate.h"
#include "viewer/report.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// How the data of a chunk type is read beyond its length.
enum class ChunkContents {
    none,
    gamma,          // gAMA: 16 to 625000000, near 45455 after sRGB
    chromaticities, // cHRM: points within the chromaticity range, near sRGB's beside sRGB
    intent,         // sRGB: 0 to 3, and a gAMA or cHRM before it near sRGB's
    profile,        // iCCP: keyword, compression method, a profile (ProfileCheck) that inflates
    significant,    // sBIT: each 1 to the sample depth
    background,     // bKGD: an index of the palette, or samples within the bit depth
    transparency,   // tRNS: samples within the bit depth
    suggested,      // sPLT: name, sample depth, whole entries
    time,           // tIME: a date and time of day
    exif,           // eXIf: the byte order II or MM
    compressed,     // zTXt: keyword, method, a zlib stream that inflates
    international,  // iTXt: keyword, flag and method, two strings, maybe a stream
};

// Where a chunk type may stand, as seen from PLTE and the first IDAT.
enum class ChunkPlace {
    anywhere,
    before_image_data,
    before_palette,                     // and before the image data
    after_palette_if_indexed,           // before the image data; after PLTE in an indexed image
    after_palette,                      // before the image data, after PLTE in every image
};

// How long a chunk type is: `fixed` bytes, or by colour type (0 where the
// type has no place), or two bytes per palette entry (hIST), or 1 to the
// palette's entries in an indexed image (tRNS), or at least `fixed`.
enum class ChunkLength { fixed, by_color_type, per_palette_entry, at_least, any };

struct ChunkRule {
    std::string_view type;
    ChunkPlace place;
    bool once;
    ChunkLength length;
    std::uint32_t fixed;
    std::array<std::uint8_t, 7> by_color_type;  // indexed by colour type 0 to 6
    ChunkContents contents;
};

// The rules; a type not listed has none here.
const ChunkRule* chunk_rule(const char (&type)[5]);
std::span<const ChunkRule> chunk_rules();

class ChunkRules {
public:
    explicit ChunkRules(InflateBackend backend = fastest_inflate_backend());
    ~ChunkRules();
    ChunkRules(const ChunkRules&) = delete;
    ChunkRules& operator=(const ChunkRules&) = delete;

    // A chunk's length and type have been read; `header` is the image's
    // header when it is valid, else null. Every chunk comes here, so that
    // PLTE and the image data are seen where they stand.
    void begin_chunk(const char (&type)[5], std::int32_t length, const ImageHeader* header);
    // The next bytes of the chunk's data.
    void add_data(std::span<const std::uint8_t> bytes);
    // The chunk is whole; `crc_ok` says whether its data can be trusted.
    // Returns the chunk's finding, a whole line, or null.
    const char* end_chunk(bool crc_ok);

private:
    enum class Stage { keyword, method, flag, language, translated, stream, name, depth, rest, done };

    bool seen(std::string_view type) const;
    template <typename... Values>
    void found(const char* format, Values... values);
    void judge_start();
    void judge_contents();
    void take_text(std::span<const std::uint8_t> bytes);
    void take_stream(std::span<const std::uint8_t> bytes);
    bool take_profile(std::size_t produced);
    void end_text();

    // The chunk being read.
    char type_[5] = {};
    std::int32_t length_ = 0;
    const ChunkRule* rule_ = nullptr;
    ImageHeader header_{};
    bool header_valid_ = false;
    bool has_finding_ = false;
    char finding_[160] = {};
    std::array<std::uint8_t, 32> start_{};  // the first bytes of its data
    std::uint32_t received_ = 0;

    // A text chunk's header, walked byte by byte, and its stream.
    Stage stage_ = Stage::done;
    std::uint32_t stage_bytes_ = 0;
    bool compressed_ = false;
    bool stream_started_ = false;
    bool stream_ended_ = false;
    InflateBackend backend_;
    std::unique_ptr<Inflater> inflater_;  // made for the first stream, reused
    std::unique_ptr<std::uint8_t[]> output_;
    std::uint32_t adler_ = 0;  // of a text inflated so far
    std::uint32_t rest_bytes_ = 0;
    std::uint8_t sample_depth_ = 0;
    ProfileCheck profile_;

    // What the chunks so far have shown.
    bool palette_seen_ = false;
    std::uint32_t palette_entries_ = 0;
    bool image_data_seen_ = false;
    bool srgb_seen_ = false;  // an sRGB chunk: iCCP then adds a second profile
    bool srgb_counts_ = false;  // this sRGB chunk stands despite its finding
    std::uint32_t gamma_ = 0;   // of the gAMA chunk seen
    std::array<std::uint32_t, 8> chromaticities_{};  // of the cHRM chunk seen
    std::uint32_t seen_ = 0;     // a bit per rule, for a chunk that is once only
};
