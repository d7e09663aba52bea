// The ancillary chunks, judged as a viewer's decoder (libpng) reads them:
// where each chunk type may stand, whether it may come again, the lengths it
// may have for the image's colour type, and what its fields may hold. One
// table says it for every type; chunks of other types pass. A chunk is fed
// in as the check reads it, in pieces, so that nothing is kept but a few
// bytes of its start; a compressed text is inflated by zlib through a fixed
// buffer, as far as libpng would inflate it.
// Each chunk gives at most one finding: the first rule it breaks, in the
// order place, repetition, length, contents, as a decoder tells them apart.
#pragma once

#include "viewer/findings.h"
#include "viewer/icc_profile.h"
#include "viewer/inflate.h"
#include "viewer/png_number.h"
#include "viewer/report.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// How the data of a chunk type is read beyond its length.
enum class ChunkContents {
    NONE,
    GAMMA,           // gAMA: 16 to 625000000, near 45455 after sRGB
    CHROMATICITIES,  // cHRM: points within the chromaticity range, near sRGB's beside sRGB
    INTENT,          // sRGB: 0 to 3, and a gAMA or cHRM before it near sRGB's
    PROFILE,         // iCCP: keyword, compression method, a profile (ProfileCheck) that inflates
    SIGNIFICANT,     // sBIT: each 1 to the sample depth
    BACKGROUND,      // bKGD: an index of the palette, or samples within the bit depth
    TRANSPARENCY,    // tRNS: samples within the bit depth
    SUGGESTED,       // sPLT: name, sample depth, whole entries
    TIME,            // tIME: a date and time of day
    EXIF,            // eXIf: the byte order II or MM
    COMPRESSED,      // zTXt: keyword, method, a zlib stream that inflates
    INTERNATIONAL,   // iTXt: keyword, flag and method, two strings, maybe a stream
    CODING_POINTS,   // cICP: RGB matrix coefficients (0), a full-range flag of 0 or 1
    CALIBRATION,     // pCAL: name, range, an equation type with its parameters, as numbers
    SCALE,           // sCAL: a unit of 1 or 2, a width and a height above 0
};

// Where a chunk type may stand, as seen from PLTE and the first IDAT.
enum class ChunkPlace {
    ANYWHERE,
    BEFORE_IMAGE_DATA,
    BEFORE_PALETTE,            // and before the image data
    AFTER_PALETTE_IF_INDEXED,  // before the image data; after PLTE in an indexed image
    AFTER_PALETTE,             // before the image data, after PLTE in every image
};

// How long a chunk type is: `fixed` bytes, or by colour type (0 where the
// type has no place), or two bytes per palette entry (hIST), or 1 to the
// palette's entries in an indexed image (tRNS), or at least `fixed`.
enum class ChunkLength { FIXED, BY_COLOR_TYPE, PER_PALETTE_ENTRY, AT_LEAST, ANY };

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

class AncillaryChunkCheck {
public:
    AncillaryChunkCheck();
    ~AncillaryChunkCheck();
    AncillaryChunkCheck(const AncillaryChunkCheck&) = delete;
    AncillaryChunkCheck& operator=(const AncillaryChunkCheck&) = delete;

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
    // clang-format off
    enum class Stage {
        KEYWORD, METHOD, FLAG, LANGUAGE, TRANSLATED, STREAM,  // texts and iCCP
        NAME, DEPTH, REST,                                    // sPLT
        PURPOSE, FIELDS, UNITS, PARAMETERS,                   // pCAL
        UNIT, WIDTH, HEIGHT,                                  // sCAL
        DONE,
    };
    // clang-format on

    bool seen(std::string_view type) const;
    void judge_start();
    void judge_contents();
    void take_text(std::span<const std::uint8_t> bytes);
    void take_stream(std::span<const std::uint8_t> bytes);
    bool take_profile(std::size_t produced);
    void end_text();
    void take_calibration(std::span<const std::uint8_t> bytes);
    void end_calibration();
    void take_scale(std::span<const std::uint8_t> bytes);
    void end_scale();

    // The chunk being read.
    char type_[5] = {};
    std::int32_t length_ = 0;
    const ChunkRule* rule_ = nullptr;
    ImageHeader header_{};
    bool header_valid_ = false;
    FirstFinding first_;
    std::array<std::uint8_t, 32> start_{};  // the first bytes of its data
    std::uint32_t received_ = 0;

    // A text chunk's header, walked byte by byte, and its stream.
    Stage stage_ = Stage::DONE;
    std::uint32_t stage_bytes_ = 0;
    std::uint32_t prefix_bytes_ = 0;  // before the stream
    bool compressed_ = false;
    bool stream_started_ = false;
    bool stream_ended_ = false;
    std::unique_ptr<Inflater> inflater_;  // made for the first stream, reused
    std::unique_ptr<std::uint8_t[]> output_;
    std::uint32_t adler_ = 0;  // of a text inflated so far
    std::uint64_t inflated_ = 0;
    std::uint32_t rest_bytes_ = 0;
    std::uint8_t sample_depth_ = 0;
    ProfileCheck profile_;

    // pCAL's fields and strings, and sCAL's numbers, walked byte by byte.
    std::array<std::uint8_t, 10> fields_{};
    std::uint32_t fields_read_ = 0;
    unsigned parameters_ = 0;  // read so far
    int bad_parameter_ = 0;    // the first that is not a number, counted from 1
    bool width_valid_ = false;
    bool width_positive_ = false;
    PngNumber number_;

    // What the chunks so far have shown.
    bool palette_seen_ = false;
    std::uint32_t palette_entries_ = 0;
    bool image_data_seen_ = false;
    bool srgb_seen_ = false;    // an sRGB chunk: iCCP then adds a second profile
    bool srgb_counts_ = false;  // this sRGB chunk stands despite its finding
    std::uint32_t gamma_ = 0;   // of the gAMA chunk seen
    std::array<std::uint32_t, 8> chromaticities_{};  // of the cHRM chunk seen
    std::uint32_t seen_ = 0;  // a bit per rule, for a chunk that is once only
};
