/*
 * Judges the ancillary chunks of a PNG image while their bytes stream past, and words what is
 * wrong as text. The caller goes through begin_chunk, add_data and end_chunk for a chunk, PLTE and
 * IDAT included, because other chunks' places are measured against those two. A row of RULES
 * drives the work: judge_start checks place, repetition and length, add_data walks variable
 * layouts through stage_, and judge_contents reads the fields at the end. The marks in seen_, the
 * palette's size, gamma_ and chromaticities_ outlive a chunk, so chunks must come in the image's
 * order.
 */
#include "viewer/ancillary_chunks.h"

#include "png/chunk_type.h"
#include "png/stream.h"
#include "viewer/adler32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Fills the column for rules whose length does not hang on the colour type; judge_start reads it
// under BY_COLOR_TYPE alone.
constexpr std::array<std::uint8_t, 7> NO_COLOR_TYPES{};

// For each colour type 0 to 6 (1 and 5 do not exist): the bytes sBIT holds,
// one per channel, and the bytes bKGD holds, two per sample or one index.
constexpr std::array<std::uint8_t, 7> SIGNIFICANT_BITS_LENGTHS{1, 0, 3, 3, 2, 0, 4};
// An RGB image, type 2, has three samples of two bytes, so 6; an indexed one, type 3, has a single
// index byte.
constexpr std::array<std::uint8_t, 7> BACKGROUND_LENGTHS{2, 0, 6, 1, 2, 0, 6};
// tRNS: one gray sample or three colour samples; none with an alpha channel.
constexpr std::array<std::uint8_t, 7> TRANSPARENCY_LENGTHS{2, 0, 6, 0, 0, 0, 0};

// The names are literals, and so end in a zero byte: findings print them.
constexpr ChunkRule RULES[] = {
    {"gAMA", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 4, NO_COLOR_TYPES,
     ChunkContents::GAMMA},
    {"cHRM", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 32, NO_COLOR_TYPES,
     ChunkContents::CHROMATICITIES},
    {"sRGB", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 1, NO_COLOR_TYPES,
     ChunkContents::INTENT},
    // libpng reads the first 92 bytes before it looks at the profile.
    {"iCCP", ChunkPlace::BEFORE_PALETTE, false, ChunkLength::AT_LEAST, 92, NO_COLOR_TYPES,
     ChunkContents::PROFILE},
    {"sBIT", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::BY_COLOR_TYPE, 0,
     SIGNIFICANT_BITS_LENGTHS, ChunkContents::SIGNIFICANT},
    {"bKGD", ChunkPlace::AFTER_PALETTE_IF_INDEXED, true, ChunkLength::BY_COLOR_TYPE, 0,
     BACKGROUND_LENGTHS, ChunkContents::BACKGROUND},
    {"tRNS", ChunkPlace::AFTER_PALETTE_IF_INDEXED, true, ChunkLength::BY_COLOR_TYPE, 0,
     TRANSPARENCY_LENGTHS, ChunkContents::TRANSPARENCY},
    {"hIST", ChunkPlace::AFTER_PALETTE, true, ChunkLength::PER_PALETTE_ENTRY, 0, NO_COLOR_TYPES,
     ChunkContents::NONE},
    {"pHYs", ChunkPlace::BEFORE_IMAGE_DATA, true, ChunkLength::FIXED, 9, NO_COLOR_TYPES,
     ChunkContents::NONE},
    {"sPLT", ChunkPlace::BEFORE_IMAGE_DATA, false, ChunkLength::ANY, 0, NO_COLOR_TYPES,
     ChunkContents::SUGGESTED},
    {"tIME", ChunkPlace::ANYWHERE, true, ChunkLength::FIXED, 7, NO_COLOR_TYPES,
     ChunkContents::TIME},
    {"zTXt", ChunkPlace::ANYWHERE, false, ChunkLength::ANY, 0, NO_COLOR_TYPES,
     ChunkContents::COMPRESSED},
    {"iTXt", ChunkPlace::ANYWHERE, false, ChunkLength::ANY, 0, NO_COLOR_TYPES,
     ChunkContents::INTERNATIONAL},
    // libpng takes eXIf after the image data as well, though the third
    // edition places it before.
    {"eXIf", ChunkPlace::ANYWHERE, true, ChunkLength::AT_LEAST, 2, NO_COLOR_TYPES,
     ChunkContents::EXIF},
    // The third edition puts these three before PLTE as well as IDAT.
    {"cICP", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 4, NO_COLOR_TYPES,
     ChunkContents::CODING_POINTS},
    {"mDCV", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 24, NO_COLOR_TYPES,
     ChunkContents::NONE},
    {"cLLI", ChunkPlace::BEFORE_PALETTE, true, ChunkLength::FIXED, 8, NO_COLOR_TYPES,
     ChunkContents::NONE},
    {"oFFs", ChunkPlace::BEFORE_IMAGE_DATA, true, ChunkLength::FIXED, 9, NO_COLOR_TYPES,
     ChunkContents::NONE},
    {"pCAL", ChunkPlace::BEFORE_IMAGE_DATA, true, ChunkLength::ANY, 0, NO_COLOR_TYPES,
     ChunkContents::CALIBRATION},
    {"sCAL", ChunkPlace::BEFORE_IMAGE_DATA, true, ChunkLength::AT_LEAST, 4, NO_COLOR_TYPES,
     ChunkContents::SCALE},
};
static_assert(std::size(RULES) <= 32, "one bit per rule marks a chunk seen");

constexpr std::uint32_t LONGEST_KEYWORD = 79;
// gAMA stores the gamma times 100000, so these bounds stand for 0.00016 and 6250.
constexpr std::uint32_t SMALLEST_GAMMA = 16;
constexpr std::uint32_t LARGEST_GAMMA = 625000000;
// libpng inflates a text a kilobyte at a time; with a window under 32 KiB,
// which distances reach back depends on where each call's output began.
constexpr std::size_t TEXT_OUTPUT_SIZE = 1024;
// libpng's default limit on what one chunk may take in memory: a text's
// prefix, the text inflated and a zero after it; a profile.
constexpr std::uint64_t LARGEST_CHUNK_MEMORY = 8000000;
// pCAL's fields after its name: two 32-bit ends of the range, the equation
// type and the number of parameters; libpng wants two bytes more.
constexpr std::uint32_t CALIBRATION_FIELDS = 10;
constexpr std::uint32_t CALIBRATION_AFTER_NAME = 12;
// The parameters of each of pCAL's equation types: linear, exponential,
// arbitrary base, hyperbolic.
constexpr std::uint8_t CALIBRATION_PARAMETERS[] = {2, 3, 3, 4};

// sRGB's own gamma (1/2.2) and chromaticities (white, red, green, blue; x
// and y in units of 1/100000), and how far a gAMA or cHRM beside an sRGB
// chunk may lie from them. The gamma's window depends on which of the two
// comes first, as libpng compares them.
constexpr std::uint32_t SRGB_GAMMA_AFTER_SRGB[2] = {43291, 47847};
// Both windows allow 5 percent around 45455, but divide differently. Here the gAMA value is
// divided by 45455: 0.95 and 1.05 times that are 43182.25 and 47727.75. In the other window 45455
// is divided by the value: 45455 / 1.05 = 43290.5 and 45455 / 0.95 = 47847.4. Both are rounded
// inward.
constexpr std::uint32_t SRGB_GAMMA_BEFORE_SRGB[2] = {43183, 47727};
// Laid out as the cHRM chunk is, x before y, so point p has its x at index 2p and its y at 2p + 1.
constexpr std::array<std::uint32_t, 8> SRGB_CHROMATICITIES = {31270, 32900, 64000, 33000,
                                                              30000, 60000, 15000, 6000};
// In the chunk's units, so 0.001.
constexpr std::uint32_t SRGB_CHROMATICITY_TOLERANCE = 100;
// The value 1.0 in the same units.
constexpr std::uint32_t CHROMATICITY_ONE = 100000;
// Same order as the pairs in the chunk, as judge_contents indexes both with one counter.
constexpr const char* CHROMATICITY_POINTS[] = {"white", "red", "green", "blue"};

// Both ends belong to the window.
bool within(std::uint32_t value, const std::uint32_t (&window)[2])
{
    return value >= window[0] && value <= window[1];
}

// True when none of the eight values is more than the tolerance away: a white x of 31370 still
// matches 31270, and 31371 does not.
bool matches_srgb(const std::array<std::uint32_t, 8>& chromaticities)
{
    for (std::size_t i = 0; i < chromaticities.size(); ++i) {
        std::uint32_t a = chromaticities[i], b = SRGB_CHROMATICITIES[i];
        // The smaller is taken from the larger, since an unsigned difference below zero would wrap
        // to a huge number.
        if ((a > b ? a - b : b - a) > SRGB_CHROMATICITY_TOLERANCE)
            return false;
    }
    return true;
}

// Most significant byte first: 01 02 gives 258. The caller makes sure that two bytes are there.
unsigned u16_at(const std::uint8_t* bytes)
{
    return unsigned{bytes[0]} << 8 | bytes[1];
}

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run of the program.
std::span<const ChunkRule> chunk_rules()
{
    return RULES;
}

// Tells whether end_chunk has marked a chunk of this type. A type without a row in RULES gives
// false.
bool AncillaryChunkCheck::seen(std::string_view type) const
{
    for (std::size_t i = 0; i < std::size(RULES); ++i) {
        if (RULES[i].type == type)
            return (seen_ & 1U << i) != 0;
    }
    return false;
}

// The result points into RULES, and judge_start and end_chunk rely on that: they subtract the
// table's start from it to get the bit in seen_. Types without a row, PLTE and IDAT among them,
// give nullptr.
const ChunkRule* chunk_rule(const char (&type)[5])
{
    for (const ChunkRule& rule : RULES) {
        if (type_is(type, rule.type))
            return &rule;
    }
    return nullptr;
}

// Both are defined here, where Inflater is a complete type, as destroying the one inflater_ owns
// requires.
AncillaryChunkCheck::AncillaryChunkCheck() = default;
AncillaryChunkCheck::~AncillaryChunkCheck() = default;

// Resets what belongs to a single chunk and keeps what the image has shown so far. `header` may be
// null when no usable IHDR is known; the checks that depend on it are then left out.
void AncillaryChunkCheck::begin_chunk(const char (&type)[5], std::int32_t length,
                                      const ImageHeader* header)
{
    std::memcpy(type_, type, sizeof type_);
    length_ = length;
    // Without a header, header_ keeps its old contents, so header_valid_ has to be tested before
    // header_ is read.
    header_valid_ = header != nullptr;
    if (header != nullptr)
        header_ = *header;
    first_.clear();
    received_ = 0;
    // Chunks of a fixed layout stay at DONE, and add_data then does no more than keep their first
    // bytes.
    stage_ = Stage::DONE;
    // A negative length leaves no rule, so add_data ignores the bytes and judge_start can convert
    // length_ to unsigned without changing its value.
    rule_ = length < 0 ? nullptr : chunk_rule(type);
    // A second PLTE, or one after the image data, changes nothing here: the palette's size stays
    // that of the first. This happens before the CRC is known, unlike the marks in seen_.
    if (type_is(type, PLTE_NAME) && !palette_seen_ && !image_data_seen_) {
        palette_seen_ = true;
        // Three bytes make an entry, so a length of 768 gives 256 entries; a negative length
        // counts as none.
        palette_entries_ = static_cast<std::uint32_t>(std::max(length, 0)) / 3;
        // Read before the palette, they cannot be read against it.
        if (seen("bKGD"))
            first_.found("Order error: PLTE after bKGD\n");
        else if (seen("tRNS"))
            first_.found("Order error: PLTE after tRNS\n");
    } else if (type_is(type, IDAT_NAME)) {
        image_data_seen_ = true;
    }
    // PLTE and IDAT have no rule, so they never get there; a finding about PLTE is returned by
    // end_chunk's branch for chunks without one.
    if (rule_ != nullptr)
        judge_start();
}

// What the place, the chunks before and the length already tell.
void AncillaryChunkCheck::judge_start()
{
    // A reference into RULES, not a copy: its address is needed below to find the rule's bit.
    const ChunkRule& rule = *rule_;
    const char* name = rule_->type.data();
    bool indexed = header_valid_ && header_.color_type == COLOR_TYPE_INDEXED;
    auto length = static_cast<std::uint32_t>(length_);

    // A chunk after IDAT is reported as such even if it also follows PLTE, because the chain stops
    // at the first match. Repetition and length are judged in any case.
    if (rule.place != ChunkPlace::ANYWHERE && image_data_seen_)
        first_.found("Order error: %s after IDAT\n", name);
    else if (rule.place == ChunkPlace::BEFORE_PALETTE && palette_seen_)
        first_.found("Order error: %s after PLTE\n", name);
    else if (rule.place == ChunkPlace::AFTER_PALETTE && !palette_seen_)
        first_.found("Order error: %s before PLTE\n", name);
    else if (rule.place == ChunkPlace::AFTER_PALETTE_IF_INDEXED && indexed && !palette_seen_)
        first_.found("Order error: %s before PLTE in an indexed image\n", name);
    // The bit's number is the row's index: cHRM is row 1, so its bit is 2.
    std::uint32_t bit = 1U << (&rule - RULES);
    if (rule.once && (seen_ & bit) != 0)
        first_.found("Order error: second %s\n", name);
    // iCCP is not marked as once in its row, so an sRGB chunk before it has to be tested
    // separately.
    if (type_is(type_, "iCCP") && srgb_seen_)
        first_.found("Order error: iCCP after sRGB\n");
    if (type_is(type_, "sRGB") && srgb_seen_)
        first_.found("Order error: second sRGB\n");

    // From here on `length` is held against the rule. judge_contents runs only if nothing was
    // found, and so may count on these lengths when it reads fields.
    switch (rule.length) {
    case ChunkLength::FIXED:
        if (length != rule.fixed)
            first_.found("Chunk error: %s of length %u, not %u\n", name,
                         static_cast<unsigned>(length), static_cast<unsigned>(rule.fixed));
        break;
    case ChunkLength::AT_LEAST:
        if (length < rule.fixed)
            first_.found("Chunk error: %s of length %u, under %u\n", name,
                         static_cast<unsigned>(length), static_cast<unsigned>(rule.fixed));
        break;
    case ChunkLength::PER_PALETTE_ENTRY:
        // hIST holds a two-byte frequency per palette entry: 16 entries need 32 bytes.
        if (length != 2 * palette_entries_)
            first_.found("Chunk error: %s of length %u, not %u for %u palette entries\n", name,
                         static_cast<unsigned>(length), static_cast<unsigned>(2 * palette_entries_),
                         static_cast<unsigned>(palette_entries_));
        break;
    case ChunkLength::BY_COLOR_TYPE: {
        // Without a header the right length is unknown and nothing is reported; judge_contents
        // skips the same chunks for the same reason.
        if (!header_valid_)
            break;
        // The value indexes tables of seven, so a header passed to begin_chunk must have a colour
        // type of 0 to 6.
        std::uint8_t color = header_.color_type;
        // Tested before the table, whose 0 for these types would give a message about length
        // instead of the real cause.
        if (type_is(type_, "tRNS") &&
            (color == COLOR_TYPE_GRAY_ALPHA || color == COLOR_TYPE_RGB_ALPHA)) {
            first_.found("Chunk error: tRNS in an image with an alpha channel\n");
        } else if (type_is(type_, "tRNS") && indexed) {
            // One alpha byte per entry, and fewer than the palette has are fine: for 16 entries 1
            // to 16 bytes pass. The table's 0 for indexed images is therefore never compared with
            // a tRNS.
            if (length == 0 || length > palette_entries_)
                first_.found("Chunk error: tRNS of length %u, not 1 to %u for %u palette entries\n",
                             static_cast<unsigned>(length), static_cast<unsigned>(palette_entries_),
                             static_cast<unsigned>(palette_entries_));
        } else if (length != rule.by_color_type[color]) {
            first_.found("Chunk error: %s of length %u, not %u for color type %d\n", name,
                         static_cast<unsigned>(length),
                         static_cast<unsigned>(rule.by_color_type[color]), color);
        }
        break;
    }
    case ChunkLength::ANY: break;
    }

    // Sets the first stage of the layouts that must be walked byte by byte; the others remain at
    // DONE.
    switch (rule.contents) {
    case ChunkContents::PROFILE:
    case ChunkContents::COMPRESSED:
    case ChunkContents::INTERNATIONAL: stage_ = Stage::KEYWORD; break;
    case ChunkContents::SUGGESTED: stage_ = Stage::NAME; break;
    case ChunkContents::CALIBRATION: stage_ = Stage::PURPOSE; break;
    case ChunkContents::SCALE: stage_ = Stage::UNIT; break;
    default: break;
    }
    // Counters and flags start over for this chunk. inflater_ and output_ are kept, and with
    // stream_started_ false take_stream restarts the inflater before using it again.
    stage_bytes_ = 0;
    prefix_bytes_ = 0;
    inflated_ = 0;
    fields_read_ = 0;
    parameters_ = 0;
    bad_parameter_ = 0;
    compressed_ = false;
    stream_started_ = false;
    stream_ended_ = false;
    rest_bytes_ = 0;
    // -1 stands for a colour type that is not known.
    profile_.start(header_valid_ ? header_.color_type : -1);
}

// Takes the next piece of the chunk's data, cut anywhere: everything needed to go on is in
// members. After a finding the rest of the chunk is passed over.
void AncillaryChunkCheck::add_data(std::span<const std::uint8_t> bytes)
{
    if (rule_ == nullptr || first_.has())
        return;
    // Fields may be split between pieces, so the chunk's first bytes are gathered in start_ for
    // judge_contents. The array must hold at least the 32 bytes of cHRM, the most read from it.
    // Once it is full, offset equals its size and kept is 0.
    std::size_t offset = std::min<std::size_t>(received_, start_.size());
    std::size_t kept = std::min(bytes.size(), start_.size() - offset);
    std::copy_n(bytes.data(), kept, start_.data() + offset);
    // Must come before the walk: take_text works out the length of the prefix from a count that
    // includes this piece.
    received_ += static_cast<std::uint32_t>(bytes.size());
    if (stage_ == Stage::DONE)
        return;
    // Three walkers share stage_, and the rule's contents decide which of them understands the
    // stages set in judge_start.
    if (rule_->contents == ChunkContents::CALIBRATION)
        take_calibration(bytes);
    else if (rule_->contents == ChunkContents::SCALE)
        take_scale(bytes);
    else
        take_text(bytes);
}

// Walks the header of a text chunk, of iCCP or of sPLT: the strings and
// single bytes before the text, the profile or the entries.
void AncillaryChunkCheck::take_text(std::span<const std::uint8_t> bytes)
{
    const char* name = rule_->type.data();
    std::size_t at = 0;
    // zTXt and iCCP go from keyword to method to stream. iTXt has a flag before the method, then
    // two strings, then the text. sPLT goes from name to depth to entries. The stage outlives the
    // call, so a piece may end between any two bytes.
    while (at < bytes.size() && !first_.has()) {
        std::uint8_t byte = bytes[at];
        switch (stage_) {
        case Stage::KEYWORD:
            ++at;
            if (byte != 0) {
                // Reported at the 80th byte without waiting for a zero, so 79 bytes and their zero
                // pass.
                if (++stage_bytes_ > LONGEST_KEYWORD)
                    first_.found("Chunk error: %s keyword longer than 79 bytes\n", name);
                break;
            }
            if (stage_bytes_ == 0)
                first_.found("Chunk error: %s keyword is empty\n", name);
            // Reached with the keyword's closing zero; iTXt alone has a flag before its method.
            stage_ = type_is(type_, "iTXt") ? Stage::FLAG : Stage::METHOD;
            break;
        case Stage::FLAG:
            ++at;
            // Any value but 1 leaves the text uncompressed, which decides below whether the method
            // matters.
            if (byte > 1)
                first_.found("Chunk error: iTXt compression flag %d is not 0 or 1\n", byte);
            compressed_ = byte == 1;
            stage_ = Stage::METHOD;
            break;
        case Stage::METHOD:
            ++at;
            // An uncompressed iTXt text has a method byte that nothing reads.
            if (byte != 0 && (compressed_ || !type_is(type_, "iTXt")))
                first_.found("Chunk error: %s compression method %d is not 0\n", name, byte);
            if (type_is(type_, "iTXt")) {
                stage_ = Stage::LANGUAGE;
            } else {
                compressed_ = true;
                stage_ = Stage::STREAM;
            }
            break;
        // Two strings, each up to a zero byte and either of them possibly empty. The second zero
        // leads to the stream, or to DONE for a plain text, which is not examined.
        case Stage::LANGUAGE:
        case Stage::TRANSLATED:
            ++at;
            if (byte == 0)
                stage_ = stage_ == Stage::LANGUAGE ? Stage::TRANSLATED
                         : compressed_             ? Stage::STREAM
                                                   : Stage::DONE;
            break;
        case Stage::STREAM:
            // received_ counts this whole piece, so what is left of it is taken off. With 20 bytes
            // received, 8 of them in this piece and at = 3, the prefix is 20 - 5 = 15 bytes. A
            // later piece must not change it.
            if (!stream_started_)
                prefix_bytes_ = received_ - static_cast<std::uint32_t>(bytes.size() - at);
            // The stream takes all that remains of the piece, so the walk ends here.
            take_stream(bytes.subspan(at));
            return;
        case Stage::NAME:
            ++at;
            if (byte == 0)
                stage_ = Stage::DEPTH;
            break;
        case Stage::DEPTH:
            ++at;
            sample_depth_ = byte;
            stage_ = Stage::REST;
            break;
        // The entries are only counted; end_text divides the sum by the size of one.
        case Stage::REST: rest_bytes_ += static_cast<std::uint32_t>(bytes.size() - at); return;
        default: return;
        }
    }
}

// Only as much of a profile is inflated as its first four bytes say it
// holds; of a text, the whole stream, which must end with the chunk.
void AncillaryChunkCheck::take_stream(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // Catches extra bytes that arrive in a later piece than the stream's end; those in the same
    // piece are found where the stream ends below. A finished profile has left this stage and does
    // not come here.
    if (stream_ended_) {
        first_.found("Chunk error: %s text: data after the end of the zlib stream\n",
                     rule_->type.data());
        return;
    }
    const char* what = type_is(type_, "iCCP") ? "profile" : "text";
    // Made for the first compressed chunk and then reused, so an image without one needs neither.
    if (!inflater_) {
        inflater_ = std::make_unique<Inflater>(InflateBackend::ZLIB);
        output_ = std::make_unique_for_overwrite<std::uint8_t[]>(TEXT_OUTPUT_SIZE);
    }
    // Once per chunk: later pieces continue the same stream and the same checksum.
    if (!stream_started_) {
        stream_started_ = true;
        adler_ = ADLER_START;
        if (!inflater_->start()) {
            first_.found("Chunk error: %s %s: insufficient memory\n", rule_->type.data(), what);
            return;
        }
    }
    const std::span output(output_.get(), TEXT_OUTPUT_SIZE);
    // A step gives at most 1024 bytes, so a piece may take several. If 3000 bytes come out, the
    // steps give 1024, 1024 and 952, and the short one shows that nothing is waiting. A full
    // buffer calls for another step even when the input is used up.
    for (;;) {
        InflateStep step = inflater_->step(bytes, output);
        bytes = bytes.subspan(step.used);
        if (type_is(type_, "iCCP")) {
            // Asked before the status: a profile completed by the stream's very last output is
            // whole, and END is a finding only if bytes are still wanting.
            if (take_profile(step.produced))
                return;
            if (step.status == InflateStatus::END) {
                first_.found("Chunk error: iCCP profile: the zlib stream ends before the profile's "
                             "%u bytes\n",
                             static_cast<unsigned>(profile_.size()));
                return;
            }
        } else {
            // libpng goes no further than its limit, whatever follows.
            inflated_ += step.produced;
            // A zTXt with a keyword of 10 bytes has a prefix of 12, with the zero and the method,
            // so the limit is 8000000 - 13 = 7999987. The inner minimum keeps a longer prefix from
            // wrapping the subtraction: the limit is then 0.
            std::uint64_t limit = LARGEST_CHUNK_MEMORY -
                                  std::min<std::uint64_t>(LARGEST_CHUNK_MEMORY, prefix_bytes_ + 1);
            if (inflated_ > limit) {
                first_.found("Chunk error: %s text inflates to more than %llu bytes\n",
                             rule_->type.data(), static_cast<unsigned long long>(limit));
                return;
            }
            // Summed step by step, since the next step overwrites the buffer.
            adler_ = adler_add_block(adler_, output.first(step.produced));
        }
        if (step.status == InflateStatus::END) {
            stream_ended_ = true;
            // The sum is complete here, as this step's output was added above, and can be compared
            // with the one the stream carries.
            std::uint32_t stored = inflater_->stored_check();
            if (stored != adler_)
                first_.found("Chunk error: %s text: Adler-32 stored %08X, computed %08X\n",
                             rule_->type.data(), static_cast<unsigned>(stored),
                             static_cast<unsigned>(adler_));
            else if (!bytes.empty())
                first_.found("Chunk error: %s text: data after the end of the zlib stream\n",
                             rule_->type.data());
            return;
        }
        // Output that came with the failing step has already been counted, so the size limit is
        // reported ahead of the inflater's error.
        if (step.status == InflateStatus::ERROR) {
            first_.found("Chunk error: %s %s: %s\n", rule_->type.data(), what, step.message);
            return;
        }
        // Everything given is used and nothing more is waiting to come out;
        // or the inflater can make no progress.
        if ((bytes.empty() && step.produced < TEXT_OUTPUT_SIZE) ||
            (step.used == 0 && step.produced == 0))
            return;
    }
}

// Takes `produced` bytes of the profile, just inflated; true once the
// profile is whole or found wanting, when the rest of the chunk is not read.
bool AncillaryChunkCheck::take_profile(std::size_t produced)
{
    if (!profile_.take(std::span(output_.get(), produced)))
        return false;
    // Passed as an argument and not as the format, so a percent sign in it stays plain text.
    if (const char* finding = profile_.finding())
        first_.found("%s", finding);
    stream_ended_ = true;
    // At DONE add_data passes over the rest of the chunk and end_text has nothing to report.
    stage_ = Stage::DONE;
    return true;
}

// The chunk has ended: what its header still lacks, and the stream.
void AncillaryChunkCheck::end_text()
{
    // Runs only if nothing was found on the way, so the stage reached tells how much is missing.
    const char* name = rule_->type.data();
    switch (stage_) {
    case Stage::KEYWORD:
        // No byte counted at this stage means a chunk without data; an empty keyword closed by its
        // zero was reported in take_text.
        if (stage_bytes_ == 0)
            first_.found("Chunk error: %s keyword is empty\n", name);
        else
            first_.found("Chunk error: %s ends inside its keyword\n", name);
        break;
    case Stage::FLAG:
    case Stage::METHOD:
    case Stage::LANGUAGE:
    case Stage::TRANSLATED: first_.found("Chunk error: %s ends inside its header\n", name); break;
    case Stage::STREAM:
        // Also covers a chunk that ends right after its header, where no stream was ever started.
        if (!stream_ended_)
            first_.found("Chunk error: %s %s: the chunk ends inside the zlib stream\n", name,
                         type_is(type_, "iCCP") ? "profile" : "text");
        break;
    case Stage::NAME:
    case Stage::DEPTH: first_.found("Chunk error: sPLT ends inside its header\n"); break;
    case Stage::REST: {
        // Four samples and a two-byte frequency: 4 + 2 = 6 bytes at depth 8, 8 + 2 = 10 otherwise.
        // At depth 16, 25 bytes are no whole number of entries.
        std::uint32_t entry = sample_depth_ == 8 ? 6 : 10;
        if (rest_bytes_ == 0)
            first_.found("Chunk error: sPLT has no entries\n");
        else if (rest_bytes_ % entry != 0)
            first_.found("Chunk error: sPLT entries of %u bytes in %u bytes\n",
                         static_cast<unsigned>(entry), static_cast<unsigned>(rest_bytes_));
        break;
    }
    default: break;
    }
}

// pCAL, as libpng reads it: a name up to a zero byte, 12 bytes or more
// after it; the fields; the units and each parameter up to a zero byte (or
// the chunk's end), each parameter a number.
void AncillaryChunkCheck::take_calibration(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t byte : bytes) {
        switch (stage_) {
        case Stage::PURPOSE:
            if (byte == 0) {
                // Taken before the zero is counted, so this is the length of the name alone.
                prefix_bytes_ = stage_bytes_;
                stage_ = Stage::FIELDS;
            }
            ++stage_bytes_;
            break;
        case Stage::FIELDS:
            // The index stays below 10, because the tenth byte moves on to the units. Bytes 8 and
            // 9 are the equation type and the number of parameters.
            fields_[fields_read_++] = byte;
            if (fields_read_ == CALIBRATION_FIELDS)
                stage_ = Stage::UNITS;
            break;
        case Stage::UNITS:
            // The text of the units is passed over; its zero opens the first parameter.
            if (byte == 0) {
                stage_ = Stage::PARAMETERS;
                number_.start();
            }
            break;
        case Stage::PARAMETERS:
            if (parameters_ == fields_[9])
                return;  // what follows the last parameter is not read
            if (byte != 0) {
                number_.take(static_cast<char>(byte));
                break;
            }
            // Keeps the first bad parameter, counted from 1, so that 0 can mean none.
            if (!number_.valid() && bad_parameter_ == 0)
                bad_parameter_ = static_cast<int>(parameters_) + 1;
            ++parameters_;
            number_.start();
            break;
        default: return;
        }
    }
}

void AncillaryChunkCheck::end_calibration()
{
    // The name's zero is part of the difference. A name of 4 bytes in a chunk of 16 leaves 12 and
    // is too short; 17 is enough. Past this test all ten fields have been read.
    if (stage_ == Stage::PURPOSE ||
        static_cast<std::uint32_t>(length_) - prefix_bytes_ <= CALIBRATION_AFTER_NAME) {
        first_.found("Chunk error: pCAL is too short after its name\n");
        return;
    }
    unsigned type = fields_[8], count = fields_[9];
    // The type is compared with the table's size first, as it is an index into it. An unknown type
    // is left for the next test.
    if (type < std::size(CALIBRATION_PARAMETERS) && count != CALIBRATION_PARAMETERS[type]) {
        first_.found("Chunk error: pCAL equation type %u with %u parameters, not %u\n", type, count,
                     static_cast<unsigned>(CALIBRATION_PARAMETERS[type]));
        return;
    }
    if (type >= std::size(CALIBRATION_PARAMETERS)) {
        first_.found("Chunk error: pCAL equation type %u is not 0 to 3\n", type);
        return;
    }
    // The chunk's end closes the string in progress; a parameter that would
    // begin after it is missing.
    unsigned read = 0;
    // For two parameters "1", zero, "2", the count stands at 1 when the chunk ends, and the "2" is
    // still in number_: it is judged here and makes 2. A chunk that ends in its units has read
    // none.
    if (stage_ == Stage::PARAMETERS) {
        read = parameters_;
        if (read < count) {
            if (!number_.valid() && bad_parameter_ == 0)
                bad_parameter_ = static_cast<int>(read) + 1;
            ++read;
        }
    }
    // The count is 2 to 4 by now, so none read is always too few.
    if (read < count)
        first_.found("Chunk error: pCAL ends before its %u parameters\n", count);
    else if (bad_parameter_ != 0)
        first_.found("Chunk error: pCAL parameter %d is not a number\n", bad_parameter_);
}

// sCAL: a unit, then a width up to a zero byte and a height up to the
// chunk's end, both numbers above 0.
void AncillaryChunkCheck::take_scale(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t byte : bytes) {
        switch (stage_) {
        case Stage::UNIT:
            // fields_ is shared with pCAL; sCAL uses its first byte for the unit.
            fields_[0] = byte;
            stage_ = Stage::WIDTH;
            number_.start();
            break;
        case Stage::WIDTH:
            if (byte != 0) {
                number_.take(static_cast<char>(byte));
                break;
            }
            // The verdict on the width is put aside, because number_ is started again for the
            // height.
            width_valid_ = number_.valid();
            width_positive_ = number_.positive();
            stage_ = Stage::HEIGHT;
            number_.start();
            break;
        // No byte closes the height: a zero is handed to number_ like any other.
        case Stage::HEIGHT: number_.take(static_cast<char>(byte)); break;
        default: return;
        }
    }
}

// The rule asks for 4 bytes or more, so the unit has been read.
void AncillaryChunkCheck::end_scale()
{
    if (fields_[0] != 1 && fields_[0] != 2)
        first_.found("Chunk error: sCAL unit %d is not 1 or 2\n", fields_[0]);
    else if (stage_ != Stage::HEIGHT || !width_valid_)
        first_.found("Chunk error: sCAL width is not a number\n");
    else if (!width_positive_)
        first_.found("Chunk error: sCAL width is not above 0\n");
    else if (!number_.valid())
        first_.found("Chunk error: sCAL height is not a number\n");
    else if (!number_.positive())
        first_.found("Chunk error: sCAL height is not above 0\n");
}

// The fields of a chunk whose length is right.
void AncillaryChunkCheck::judge_contents()
{
    // The bytes gathered by add_data. The caller has to pass in all of the chunk's data before
    // end_chunk, or fields read here would be left from a chunk before.
    const std::uint8_t* data = start_.data();
    switch (rule_->contents) {
    case ChunkContents::GAMMA: {
        std::uint32_t gamma = u32_be_at(data);
        if (gamma < SMALLEST_GAMMA || gamma > LARGEST_GAMMA)
            first_.found("Chunk error: gAMA value %u is not %u to %u\n",
                         static_cast<unsigned>(gamma), static_cast<unsigned>(SMALLEST_GAMMA),
                         static_cast<unsigned>(LARGEST_GAMMA));
        else if (srgb_seen_ && !within(gamma, SRGB_GAMMA_AFTER_SRGB))
            first_.found("Chunk error: gAMA value %u does not match sRGB\n",
                         static_cast<unsigned>(gamma));
        // Kept under the same condition that marks gAMA as seen, so seen("gAMA") vouches for
        // gamma_ when an sRGB chunk follows.
        if (!first_.has())
            gamma_ = gamma;
        break;
    }
    case ChunkContents::INTENT:
        if (data[0] > 3)
            first_.found("Chunk error: sRGB rendering intent %d is not 0 to 3\n", data[0]);
        // The sRGB chunk stands, mismatch or not: a second one is one too many.
        srgb_counts_ = !first_.has();
        // Here the window for a gAMA that came first applies: 43200 passes, though the same value
        // after an sRGB chunk would not, as that window begins at 43291.
        if (seen("gAMA") && !within(gamma_, SRGB_GAMMA_BEFORE_SRGB))
            first_.found("Chunk error: sRGB after a gAMA of %u, which does not match it\n",
                         static_cast<unsigned>(gamma_));
        else if (seen("cHRM") && !matches_srgb(chromaticities_))
            first_.found("Chunk error: sRGB after a cHRM that does not match it\n");
        break;
    case ChunkContents::CHROMATICITIES: {
        std::array<std::uint32_t, 8> values{};
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = u32_be_at(data + 4 * i);
        for (std::size_t point = 0; point < 4 && !first_.has(); ++point) {
            std::uint32_t x = values[2 * point], y = values[2 * point + 1];
            // PNG integers stay below 2^31, so a larger value is reported as such and not as a bad
            // point.
            if (x > 0x7FFFFFFF || y > 0x7FFFFFFF)
                first_.found("Chunk error: cHRM value %u is over 2147483647\n",
                             static_cast<unsigned>(std::max(x, y)));
            else if (x > CHROMATICITY_ONE || y > CHROMATICITY_ONE - std::min(x, CHROMATICITY_ONE))
                first_.found("Chunk error: cHRM %s point x %u, y %u is not a chromaticity\n",
                             CHROMATICITY_POINTS[point], static_cast<unsigned>(x),
                             static_cast<unsigned>(y));
        }
        // The second value is the white point's y; the range test above lets 0 through.
        if (!first_.has() && values[1] == 0)
            first_.found("Chunk error: cHRM white point y is 0\n");
        if (srgb_seen_ && !matches_srgb(values))
            first_.found("Chunk error: cHRM does not match sRGB\n");
        // As with gamma_, only values without a finding are kept for a later sRGB chunk.
        if (!first_.has())
            chromaticities_ = values;
        break;
    }
    case ChunkContents::SIGNIFICANT: {
        if (!header_valid_)
            break;
        // An indexed image's colours are 8-bit palette samples, whatever the depth of its indices.
        int depth = header_.color_type == COLOR_TYPE_INDEXED ? 8 : header_.bit_depth;
        // length_ equals the table's entry for this colour type, 4 at most. At depth 8, values 1
        // to 8 pass.
        for (std::int32_t i = 0; i < length_; ++i) {
            if (data[i] == 0 || data[i] > depth) {
                first_.found("Chunk error: sBIT value %d is not 1 to %d\n", data[i], depth);
                break;
            }
        }
        break;
    }
    case ChunkContents::BACKGROUND:
    case ChunkContents::TRANSPARENCY: {
        if (!header_valid_)
            break;
        if (header_.color_type == COLOR_TYPE_INDEXED) {
            // Indices count from 0, so with 16 entries 15 is the last. The bytes of an indexed
            // tRNS are alpha values, and any value will do.
            if (rule_->contents == ChunkContents::BACKGROUND && data[0] >= palette_entries_)
                first_.found("Chunk error: bKGD index %d is not below %u palette entries\n",
                             data[0], static_cast<unsigned>(palette_entries_));
            break;
        }
        // Samples take two bytes at any depth, but must fit the image's: 15 is the most at depth
        // 4, 65535 at 16.
        unsigned largest = (1U << header_.bit_depth) - 1;
        for (std::int32_t i = 0; i + 1 < length_; i += 2) {
            unsigned sample = u16_at(data + i);
            if (sample > largest) {
                first_.found("Chunk error: %s sample %u is over %u\n", rule_->type.data(), sample,
                             largest);
                break;
            }
        }
        break;
    }
    case ChunkContents::TIME: {
        // The first two bytes are the year, where any value is allowed. Second 60 passes, for a
        // leap second.
        int month = data[2], day = data[3], hour = data[4], minute = data[5], second = data[6];
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60)
            first_.found(
                "Chunk error: tIME %02d-%02d %02d:%02d:%02d is not a date and time of day\n", month,
                day, hour, minute, second);
        break;
    }
    case ChunkContents::EXIF:
        // The two letters must be the same, so IM and MI fail as well.
        if (!(data[0] == data[1] && (data[0] == 'I' || data[0] == 'M')))
            first_.found("Chunk error: eXIf byte order %02X %02X is not II or MM\n", data[0],
                         data[1]);
        break;
    case ChunkContents::PROFILE:
    case ChunkContents::SUGGESTED:
    case ChunkContents::COMPRESSED:
    // The bytes were walked as they came; what is left is to see where the walk stopped.
    case ChunkContents::INTERNATIONAL: end_text(); break;
    case ChunkContents::CODING_POINTS:
        // The first two bytes, primaries and transfer function, are not judged.
        if (data[2] != 0)
            first_.found("Chunk error: cICP matrix coefficients %d is not 0\n", data[2]);
        else if (data[3] > 1)
            first_.found("Chunk error: cICP full-range flag %d is not 0 or 1\n", data[3]);
        break;
    case ChunkContents::CALIBRATION: end_calibration(); break;
    case ChunkContents::SCALE: end_scale(); break;
    // For these the place, repetition and length were all there is to check.
    case ChunkContents::NONE: break;
    }
}

// Finishes the chunk and returns the finding's text, which is to be used before the next
// begin_chunk clears it.
const char* AncillaryChunkCheck::end_chunk(bool crc_ok)
{
    // With a bad CRC the data means nothing: findings are dropped and the chunk is not marked as
    // seen, so an intact one after it is no repetition.
    if (!crc_ok)
        return nullptr;
    if (rule_ == nullptr)
        return first_.text();
    // Cleared for every type, as only an sRGB chunk's contents set it.
    srgb_counts_ = false;
    // Skipped after a finding, since the fields may then be incomplete or the length wrong.
    if (!first_.has())
        judge_contents();
    // A chunk that was read as it stands: a second one of a type that is
    // once only is a repetition, and an sRGB chunk makes iCCP one.
    if (!first_.has() || srgb_counts_) {
        // A gAMA with a finding leaves no mark, so a correct one after it is not a second. An sRGB
        // chunk that merely disagrees with an earlier gAMA or cHRM is marked through srgb_counts_.
        seen_ |= 1U << (rule_ - RULES);
        srgb_seen_ = srgb_seen_ || type_is(type_, "sRGB");
    }
    return first_.text();
}
