/*
 * Judges ancillary chunks against a table that gives each type its place, whether it may come
 * again, its length and the kind of its contents. For each chunk the calls are begin_chunk,
 * add_data for its bytes, then end_chunk: judge_start tests place and length, take_text and
 * take_stream read strings and zlib streams as they pass, and judge_contents tests the fields at
 * the end. The first finding of a chunk is the one kept, and it ends the reading of that chunk.
 * Chunks that pass leave marks and values that later ones are compared with, such as gamma_ for an
 * sRGB chunk.
 */
#include "viewer/chunk_rules.h"

#include "png/stream.h"
#include "viewer/findings.h"
#include "viewer/adler32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Fills the by_color_type field of rules whose length does not depend on the colour type.
constexpr std::array<std::uint8_t, 7> NO_COLOR_TYPES{};

// For each colour type 0 to 6 (1 and 5 do not exist): the bytes sBIT holds,
// one per channel, and the bytes bKGD holds, two per sample or one index.
constexpr std::array<std::uint8_t, 7> SIGNIFICANT_BITS_LENGTHS{1, 0, 3, 3, 2, 0, 4};
constexpr std::array<std::uint8_t, 7> BACKGROUND_LENGTHS{2, 0, 6, 1, 2, 0, 6};
// tRNS: one gray sample or three colour samples; none with an alpha channel.
constexpr std::array<std::uint8_t, 7> TRANSPARENCY_LENGTHS{2, 0, 6, 0, 0, 0, 0};

// The names are literals, and so end in a zero byte: findings print them.
constexpr ChunkRule RULES[] = {
    {"gAMA", ChunkPlace::before_palette, true, ChunkLength::fixed, 4, NO_COLOR_TYPES,
     ChunkContents::gamma},
    {"cHRM", ChunkPlace::before_palette, true, ChunkLength::fixed, 32, NO_COLOR_TYPES,
     ChunkContents::chromaticities},
    {"sRGB", ChunkPlace::before_palette, true, ChunkLength::fixed, 1, NO_COLOR_TYPES,
     ChunkContents::intent},
    // libpng reads the first 92 bytes before it looks at the profile.
    {"iCCP", ChunkPlace::before_palette, false, ChunkLength::at_least, 92, NO_COLOR_TYPES,
     ChunkContents::profile},
    {"sBIT", ChunkPlace::before_palette, true, ChunkLength::by_color_type, 0,
     SIGNIFICANT_BITS_LENGTHS, ChunkContents::significant},
    {"bKGD", ChunkPlace::after_palette_if_indexed, true, ChunkLength::by_color_type, 0,
     BACKGROUND_LENGTHS, ChunkContents::background},
    {"tRNS", ChunkPlace::after_palette_if_indexed, true, ChunkLength::by_color_type, 0,
     TRANSPARENCY_LENGTHS, ChunkContents::transparency},
    {"hIST", ChunkPlace::after_palette, true, ChunkLength::per_palette_entry, 0, NO_COLOR_TYPES,
     ChunkContents::none},
    {"pHYs", ChunkPlace::before_image_data, true, ChunkLength::fixed, 9, NO_COLOR_TYPES,
     ChunkContents::none},
    {"sPLT", ChunkPlace::before_image_data, false, ChunkLength::any, 0, NO_COLOR_TYPES,
     ChunkContents::suggested},
    {"tIME", ChunkPlace::anywhere, true, ChunkLength::fixed, 7, NO_COLOR_TYPES,
     ChunkContents::time},
    {"zTXt", ChunkPlace::anywhere, false, ChunkLength::any, 0, NO_COLOR_TYPES,
     ChunkContents::compressed},
    {"iTXt", ChunkPlace::anywhere, false, ChunkLength::any, 0, NO_COLOR_TYPES,
     ChunkContents::international},
    // libpng takes eXIf after the image data as well, though the third
    // edition places it before.
    {"eXIf", ChunkPlace::anywhere, true, ChunkLength::at_least, 2, NO_COLOR_TYPES,
     ChunkContents::exif},
    {"cICP", ChunkPlace::before_image_data, true, ChunkLength::fixed, 4, NO_COLOR_TYPES,
     ChunkContents::none},
    {"mDCV", ChunkPlace::before_image_data, true, ChunkLength::fixed, 24, NO_COLOR_TYPES,
     ChunkContents::none},
    {"cLLI", ChunkPlace::before_image_data, true, ChunkLength::fixed, 8, NO_COLOR_TYPES,
     ChunkContents::none},
};
// A rule's bit is its index in the table, and shifting a 32-bit 1U by 32 or more is undefined.
static_assert(std::size(RULES) <= 32, "one bit per rule marks a chunk seen");

constexpr std::uint32_t LONGEST_KEYWORD = 79;
// gAMA stores the gamma times 100000, so these bounds are 0.00016 and 6250.
constexpr std::uint32_t SMALLEST_GAMMA = 16;
constexpr std::uint32_t LARGEST_GAMMA = 625000000;
// The buffer is used again for each inflate step, so this bounds memory, not the length of a text.
constexpr std::size_t TEXT_OUTPUT_SIZE = 4096;

// sRGB's own gamma (1/2.2) and chromaticities (white, red, green, blue; x
// and y in units of 1/100000), and how far a gAMA or cHRM beside an sRGB
// chunk may lie from them. The gamma's window depends on which of the two
// comes first, as libpng compares them.
constexpr std::uint32_t SRGB_GAMMA_AFTER_SRGB[2] = {43291, 47847};
// Both windows are 5 percent around 45455, divided or multiplied: 45455 / 1.05 = 43290.5 and 45455
// / 0.95 = 47847.4 after sRGB; 45455 * 0.95 = 43182.25 and 45455 * 1.05 = 47727.75 before it. The
// bounds are the last whole numbers inside, so a gAMA of 47800 matches after sRGB but not before.
constexpr std::uint32_t SRGB_GAMMA_BEFORE_SRGB[2] = {43183, 47727};
constexpr std::array<std::uint32_t, 8> SRGB_CHROMATICITIES = {31270, 32900, 64000, 33000,
                                                              30000, 60000, 15000, 6000};
constexpr std::uint32_t SRGB_CHROMATICITY_TOLERANCE = 100;
constexpr std::uint32_t CHROMATICITY_ONE = 100000;
// In the order of the value pairs: point i has its x at 2 * i and its y at 2 * i + 1.
constexpr const char* CHROMATICITY_POINTS[] = {"white", "red", "green", "blue"};

// Both ends of the window belong to it.
bool within(std::uint32_t value, const std::uint32_t (&window)[2])
{
    return value >= window[0] && value <= window[1];
}

bool matches_srgb(const std::array<std::uint32_t, 8>& chromaticities)
{
    for (std::size_t i = 0; i < chromaticities.size(); ++i) {
        std::uint32_t a = chromaticities[i], b = SRGB_CHROMATICITIES[i];
        // The smaller is taken from the larger, as an unsigned difference would wrap below 0. For
        // the white x of 31270, 31170 to 31370 passes.
        if ((a > b ? a - b : b - a) > SRGB_CHROMATICITY_TOLERANCE)
            return false;
    }
    return true;
}

unsigned u16_at(const std::uint8_t* bytes)
{
    // Most significant byte first, as PNG stores its integers: bytes 01 00 give 256.
    return unsigned{bytes[0]} << 8 | bytes[1];
}

bool is_type(const char (&type)[5], std::string_view name)
{
    // Compares four bytes, so `name` must have at least that many. Case counts: in PNG it is part
    // of the type.
    return std::memcmp(type, name.data(), 4) == 0;
}

}  // namespace

std::span<const ChunkRule> chunk_rules()
{
    // The table is static, so the span stays good for the whole run.
    return RULES;
}

bool ChunkRules::seen(std::string_view type) const
{
    for (std::size_t i = 0; i < std::size(RULES); ++i) {
        // end_chunk sets the bit, and only for a chunk that counts; one with a bad CRC or, sRGB
        // apart, with a finding is not seen. PLTE and IDAT have no rule here and are tracked by
        // flags of their own.
        if (RULES[i].type == type)
            return (seen_ & 1U << i) != 0;
    }
    return false;
}

// The result points into RULES, and judge_start and end_chunk take the rule's bit from its offset
// there. Types without a rule, the critical chunks among them, give nullptr.
const ChunkRule* chunk_rule(const char (&type)[5])
{
    for (const ChunkRule& rule : RULES) {
        if (is_type(type, rule.type))
            return &rule;
    }
    return nullptr;
}

// The inflater itself is not made until take_stream first needs one.
ChunkRules::ChunkRules(InflateBackend backend) : backend_(backend) {}
ChunkRules::~ChunkRules() = default;

// Later findings of the same chunk are dropped, so the order of the tests decides which one is
// told, and a test may call this without asking whether one came before.
template <typename... Values>
void ChunkRules::found(const char* format, Values... values)
{
    if (has_finding_)
        return;
    has_finding_ = true;
    format_finding(finding_, format, values...);
}

void ChunkRules::begin_chunk(const char (&type)[5], std::int32_t length, const ImageHeader* header)
{
    std::memcpy(type_, type, sizeof type_);
    length_ = length;
    // Without a header, header_ may hold old or empty values; header_valid_ must be asked before
    // it is used.
    header_valid_ = header != nullptr;
    if (header != nullptr)
        header_ = *header;
    has_finding_ = false;
    received_ = 0;
    // Stays so for chunks without strings or streams, whose bytes then go no further than start_.
    stage_ = Stage::done;
    // A negative length gets no rule, which lets judge_start convert the length to unsigned.
    rule_ = length < 0 ? nullptr : chunk_rule(type);
    // The first PLTE ahead of IDAT is the palette that the other chunks are held against. Three
    // bytes make an entry, so 768 bytes give 256. PLTE has no rule, and end_chunk returns its
    // finding by the branch for that case.
    if (is_type(type, "PLTE") && !palette_seen_ && !image_data_seen_) {
        palette_seen_ = true;
        palette_entries_ = static_cast<std::uint32_t>(std::max(length, 0)) / 3;
        // Read before the palette, they cannot be read against it.
        if (seen("bKGD"))
            found("Order error: PLTE after bKGD\n");
        else if (seen("tRNS"))
            found("Order error: PLTE after tRNS\n");
    } else if (is_type(type, "IDAT")) {
        // Set even if the IDAT chunk later proves damaged, as its place in the file is what
        // matters.
        image_data_seen_ = true;
    }
    if (rule_ != nullptr)
        judge_start();
}

// What the place, the chunks before and the length already tell.
void ChunkRules::judge_start()
{
    const ChunkRule& rule = *rule_;
    const char* name = rule_->type.data();
    bool indexed = header_valid_ && header_.color_type == 3;
    auto length = static_cast<std::uint32_t>(length_);

    // One chain, so a chunk gets one finding about its place; being after IDAT is tested first, as
    // it applies to each place but `anywhere`.
    if (rule.place != ChunkPlace::anywhere && image_data_seen_)
        found("Order error: %s after IDAT\n", name);
    else if (rule.place == ChunkPlace::before_palette && palette_seen_)
        found("Order error: %s after PLTE\n", name);
    else if (rule.place == ChunkPlace::after_palette && !palette_seen_)
        found("Order error: %s before PLTE\n", name);
    else if (rule.place == ChunkPlace::after_palette_if_indexed && indexed && !palette_seen_)
        found("Order error: %s before PLTE in an indexed image\n", name);
    // cHRM, second in the table, has index 1 and so bit 2.
    std::uint32_t bit = 1U << (&rule - RULES);
    if (rule.once && (seen_ & bit) != 0)
        found("Order error: second %s\n", name);
    // The table does not mark iCCP as once only, so its clash with an earlier sRGB is tested here.
    if (is_type(type_, "iCCP") && srgb_seen_)
        found("Order error: iCCP after sRGB\n");
    if (is_type(type_, "sRGB") && srgb_seen_)
        found("Order error: second sRGB\n");

    switch (rule.length) {
    case ChunkLength::fixed:
        if (length != rule.fixed)
            found("Chunk error: %s of length %u, not %u\n", name, static_cast<unsigned>(length),
                  static_cast<unsigned>(rule.fixed));
        break;
    case ChunkLength::at_least:
        // For this kind of length `fixed` is the minimum: an iCCP of 91 bytes is reported, one of
        // 92 is not.
        if (length < rule.fixed)
            found("Chunk error: %s of length %u, under %u\n", name, static_cast<unsigned>(length),
                  static_cast<unsigned>(rule.fixed));
        break;
    case ChunkLength::per_palette_entry:
        // hIST has a two-byte count for each entry, so 256 entries need 512 bytes.
        if (length != 2 * palette_entries_)
            found("Chunk error: %s of length %u, not %u for %u palette entries\n", name,
                  static_cast<unsigned>(length), static_cast<unsigned>(2 * palette_entries_),
                  static_cast<unsigned>(palette_entries_));
        break;
    case ChunkLength::by_color_type: {
        // The colour type is an index into seven lengths below; only a valid header keeps it
        // within them.
        if (!header_valid_)
            break;
        std::uint8_t color = header_.color_type;
        // Tested before the table, whose 0 for these colour types would let an empty tRNS pass.
        if (is_type(type_, "tRNS") && (color == 4 || color == 6)) {
            found("Chunk error: tRNS in an image with an alpha channel\n");
        } else if (is_type(type_, "tRNS") && indexed) {
            // One alpha byte per entry, and the last entries may go without: for 16 entries 1 to
            // 16 bytes are right. The table's 0 for colour type 3 is not used.
            if (length == 0 || length > palette_entries_)
                found("Chunk error: tRNS of length %u, not 1 to %u for %u palette entries\n",
                      static_cast<unsigned>(length), static_cast<unsigned>(palette_entries_),
                      static_cast<unsigned>(palette_entries_));
        } else if (length != rule.by_color_type[color]) {
            found("Chunk error: %s of length %u, not %u for color type %d\n", name,
                  static_cast<unsigned>(length), static_cast<unsigned>(rule.by_color_type[color]),
                  color);
        }
        break;
    }
    case ChunkLength::any: break;
    }

    // Picks where take_text begins: at a keyword for iCCP, zTXt and iTXt, at the palette name for
    // sPLT.
    switch (rule.contents) {
    case ChunkContents::profile:
    case ChunkContents::compressed:
    case ChunkContents::international: stage_ = Stage::keyword; break;
    case ChunkContents::suggested: stage_ = Stage::name; break;
    default: break;
    }
    stage_bytes_ = 0;
    compressed_ = false;
    // The inflater is kept from chunk to chunk; clearing this makes take_stream start it afresh
    // for the new stream.
    stream_started_ = false;
    stream_ended_ = false;
    rest_bytes_ = 0;
    // -1 stands for a colour type that is not known.
    profile_.start(header_valid_ ? header_.color_type : -1);
}

void ChunkRules::add_data(std::span<const std::uint8_t> bytes)
{
    if (rule_ == nullptr || has_finding_)
        return;
    // received_ counts all bytes, but the offset stops at the end of start_, so once that is full
    // `kept` is 0 and later portions are only counted and read as text.
    std::size_t offset = std::min<std::size_t>(received_, start_.size());
    std::size_t kept = std::min(bytes.size(), start_.size() - offset);
    std::copy_n(bytes.data(), kept, start_.data() + offset);
    received_ += static_cast<std::uint32_t>(bytes.size());
    if (stage_ != Stage::done)
        take_text(bytes);
}

// Walks the header of a text chunk, of iCCP or of sPLT: the strings and
// single bytes before the text, the profile or the entries.
void ChunkRules::take_text(std::span<const std::uint8_t> bytes)
{
    const char* name = rule_->type.data();
    std::size_t at = 0;
    // stage_ and stage_bytes_ outlive the call, so a string may be split between two portions at
    // any byte.
    while (at < bytes.size() && !has_finding_) {
        std::uint8_t byte = bytes[at];
        switch (stage_) {
        case Stage::keyword:
            ++at;
            if (byte != 0) {
                // 79 bytes pass; the 80th that is not zero is reported at once, without waiting
                // for the end of the keyword.
                if (++stage_bytes_ > LONGEST_KEYWORD)
                    found("Chunk error: %s keyword longer than 79 bytes\n", name);
                break;
            }
            if (stage_bytes_ == 0)
                found("Chunk error: %s keyword is empty\n", name);
            // iTXt has a compression flag before its method byte; zTXt and iCCP do not.
            stage_ = is_type(type_, "iTXt") ? Stage::flag : Stage::method;
            break;
        case Stage::flag:
            ++at;
            if (byte > 1)
                found("Chunk error: iTXt compression flag %d is not 0 or 1\n", byte);
            compressed_ = byte == 1;
            stage_ = Stage::method;
            break;
        case Stage::method:
            ++at;
            // An uncompressed iTXt text has a method byte that nothing reads.
            if (byte != 0 && (compressed_ || !is_type(type_, "iTXt")))
                found("Chunk error: %s compression method %d is not 0\n", name, byte);
            if (is_type(type_, "iTXt")) {
                stage_ = Stage::language;
            } else {
                // zTXt and iCCP have no uncompressed form, so their stream follows directly.
                compressed_ = true;
                stage_ = Stage::stream;
            }
            break;
        case Stage::language:
        case Stage::translated:
            ++at;
            // The zero byte after the language tag leads to the translated keyword, and the one
            // after that to the text. An uncompressed text goes to `done` and is not read.
            if (byte == 0)
                stage_ = stage_ == Stage::language ? Stage::translated
                         : compressed_             ? Stage::stream
                                                   : Stage::done;
            break;
        // The stream takes all that is left of the portion, so there is no more to walk here.
        case Stage::stream: take_stream(bytes.subspan(at)); return;
        case Stage::name:
            ++at;
            if (byte == 0)
                stage_ = Stage::depth;
            break;
        case Stage::depth:
            ++at;
            // Needed in end_text, where it gives the size of an entry.
            sample_depth_ = byte;
            stage_ = Stage::rest;
            break;
        // Entries are counted in bytes, not read, so the portion is added in one go.
        case Stage::rest: rest_bytes_ += static_cast<std::uint32_t>(bytes.size() - at); return;
        case Stage::done: return;
        }
    }
}

// Only as much of a profile is inflated as its first four bytes say it
// holds; of a text, the whole stream, which must end with the chunk.
void ChunkRules::take_stream(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // The stream ended with an earlier portion, so whatever comes now lies behind it. Profiles do
    // not get here again, since take_profile sets the stage to `done`.
    if (stream_ended_) {
        found("Chunk error: %s text: data after the end of the zlib stream\n",
              rule_->type.data());
        return;
    }
    const char* what = is_type(type_, "iCCP") ? "profile" : "text";
    // Made at the first stream and used again for later ones, so a file without compressed chunks
    // needs neither inflater nor buffer.
    if (!inflater_) {
        inflater_ = std::make_unique<Inflater>(backend_);
        output_ = std::make_unique_for_overwrite<std::uint8_t[]>(TEXT_OUTPUT_SIZE);
    }
    if (!stream_started_) {
        stream_started_ = true;
        adler_ = ADLER_START;
        if (!inflater_->start()) {
            found("Chunk error: %s %s: insufficient memory\n", rule_->type.data(), what);
            return;
        }
    }
    const std::span output(output_.get(), TEXT_OUTPUT_SIZE);
    // Runs until the input is used up and the output drained. A step that fills all 4096 bytes may
    // have more waiting, so another follows even with no input left; a step that neither takes nor
    // gives anything ends the loop, which would otherwise not stop.
    for (;;) {
        InflateStep step = inflater_->step(bytes, output);
        bytes = bytes.subspan(step.used);
        // The bytes are offered to the profile before the status is looked at, so a profile that
        // is complete is judged as such even if the same step also reports an error or the end.
        if (is_type(type_, "iCCP")) {
            if (take_profile(step.produced))
                return;
            if (step.status == InflateStatus::end) {
                found("Chunk error: iCCP profile: the zlib stream ends before the profile's "
                      "%u bytes\n",
                      static_cast<unsigned>(profile_.size()));
                return;
            }
        } else {
            // Summed here over the inflated text, to be compared with the stored check value at
            // the end of the stream. A profile is not summed, as its stream need not be read to
            // the end.
            adler_ = adler_add_block(adler_, output.first(step.produced));
        }
        if (step.status == InflateStatus::end) {
            // Remembered for the next portion: bytes behind the stream in this portion are found
            // below, those in a later one at the top of the function.
            stream_ended_ = true;
            std::uint32_t stored = inflater_->stored_check();
            if (stored != adler_)
                found("Chunk error: %s text: Adler-32 stored %08X, computed %08X\n",
                      rule_->type.data(), static_cast<unsigned>(stored),
                      static_cast<unsigned>(adler_));
            else if (!bytes.empty())
                found("Chunk error: %s text: data after the end of the zlib stream\n",
                      rule_->type.data());
            return;
        }
        if (step.status == InflateStatus::error) {
            found("Chunk error: %s %s: %s\n", rule_->type.data(), what, step.message);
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
bool ChunkRules::take_profile(std::size_t produced)
{
    // False asks for more; the caller goes on inflating.
    if (!profile_.take(std::span(output_.get(), produced)))
        return false;
    if (const char* finding = profile_.finding())
        found("%s", finding);
    stream_ended_ = true;
    // With this the rest of the chunk is ignored, and end_text does not complain of a stream cut
    // short.
    stage_ = Stage::done;
    return true;
}

// The chunk has ended: what its header still lacks, and the stream.
void ChunkRules::end_text()
{
    const char* name = rule_->type.data();
    switch (stage_) {
    case Stage::keyword:
        // A zero byte would have moved the stage on, so a count of 0 here means that the chunk had
        // no bytes at all.
        if (stage_bytes_ == 0)
            found("Chunk error: %s keyword is empty\n", name);
        else
            found("Chunk error: %s ends inside its keyword\n", name);
        break;
    case Stage::flag:
    case Stage::method:
    case Stage::language:
    case Stage::translated: found("Chunk error: %s ends inside its header\n", name); break;
    case Stage::stream:
        // Also the case when the chunk stops right after its method byte and no stream was
        // started.
        if (!stream_ended_)
            found("Chunk error: %s %s: the chunk ends inside the zlib stream\n", name,
                  is_type(type_, "iCCP") ? "profile" : "text");
        break;
    case Stage::name:
    case Stage::depth: found("Chunk error: sPLT ends inside its header\n"); break;
    case Stage::rest: {
        // Four samples and a two-byte frequency: 4 + 2 = 6 bytes at depth 8, 8 + 2 = 10 at depth
        // 16. At depth 8, 18 bytes are three entries, while 20 leave 2 over and are reported.
        std::uint32_t entry = sample_depth_ == 8 ? 6 : 10;
        if (rest_bytes_ == 0)
            found("Chunk error: sPLT has no entries\n");
        else if (rest_bytes_ % entry != 0)
            found("Chunk error: sPLT entries of %u bytes in %u bytes\n",
                  static_cast<unsigned>(entry), static_cast<unsigned>(rest_bytes_));
        break;
    }
    case Stage::done: break;
    }
}

// The fields of a chunk whose length is right.
void ChunkRules::judge_contents()
{
    // end_chunk calls this only without a finding, so the length tests of judge_start have passed
    // and the fields read below lie within the chunk.
    const std::uint8_t* data = start_.data();
    switch (rule_->contents) {
    case ChunkContents::gamma: {
        std::uint32_t gamma = u32_be_at(data);
        if (gamma < SMALLEST_GAMMA || gamma > LARGEST_GAMMA)
            found("Chunk error: gAMA value %u is not %u to %u\n", static_cast<unsigned>(gamma),
                  static_cast<unsigned>(SMALLEST_GAMMA), static_cast<unsigned>(LARGEST_GAMMA));
        else if (srgb_seen_ && !within(gamma, SRGB_GAMMA_AFTER_SRGB))
            found("Chunk error: gAMA value %u does not match sRGB\n", static_cast<unsigned>(gamma));
        // Kept for an sRGB chunk that may follow.
        if (!has_finding_)
            gamma_ = gamma;
        break;
    }
    case ChunkContents::intent:
        if (data[0] > 3)
            found("Chunk error: sRGB rendering intent %d is not 0 to 3\n", data[0]);
        // The sRGB chunk stands, mismatch or not: a second one is one too many.
        srgb_counts_ = !has_finding_;
        // seen() makes sure that gamma_ and chromaticities_ come from a chunk that passed, not
        // from their initial state. cHRM is compared only if there is no gAMA or it matches.
        if (seen("gAMA") && !within(gamma_, SRGB_GAMMA_BEFORE_SRGB))
            found("Chunk error: sRGB after a gAMA of %u, which does not match it\n",
                  static_cast<unsigned>(gamma_));
        else if (seen("cHRM") && !matches_srgb(chromaticities_))
            found("Chunk error: sRGB after a cHRM that does not match it\n");
        break;
    case ChunkContents::chromaticities: {
        std::array<std::uint32_t, 8> values{};
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = u32_be_at(data + 4 * i);
        // x and y together may not exceed 1, that is 100000: with x 64000, a y of 33000 passes and
        // 36001 does not. The test for 2147483647 comes first, as PNG integers end there.
        for (std::size_t point = 0; point < 4 && !has_finding_; ++point) {
            std::uint32_t x = values[2 * point], y = values[2 * point + 1];
            if (x > 0x7FFFFFFF || y > 0x7FFFFFFF)
                found("Chunk error: cHRM value %u is over 2147483647\n",
                      static_cast<unsigned>(std::max(x, y)));
            else if (x > CHROMATICITY_ONE || y > CHROMATICITY_ONE - std::min(x, CHROMATICITY_ONE))
                found("Chunk error: cHRM %s point x %u, y %u is not a chromaticity\n",
                      CHROMATICITY_POINTS[point], static_cast<unsigned>(x),
                      static_cast<unsigned>(y));
        }
        // Conversion to XYZ divides by the white point's y.
        if (!has_finding_ && values[1] == 0)
            found("Chunk error: cHRM white point y is 0\n");
        if (srgb_seen_ && !matches_srgb(values))
            found("Chunk error: cHRM does not match sRGB\n");
        if (!has_finding_)
            chromaticities_ = values;
        break;
    }
    case ChunkContents::significant: {
        // Without a header judge_start could not test the length, so the bytes cannot be relied
        // on.
        if (!header_valid_)
            break;
        // Palette entries have 8 bits a sample whatever the depth of the indices, so an indexed
        // image of depth 4 allows 1 to 8, a gray one of depth 4 only 1 to 4.
        int depth = header_.color_type == 3 ? 8 : header_.bit_depth;
        for (std::int32_t i = 0; i < length_; ++i) {
            if (data[i] == 0 || data[i] > depth) {
                found("Chunk error: sBIT value %d is not 1 to %d\n", data[i], depth);
                break;
            }
        }
        break;
    }
    case ChunkContents::background:
    case ChunkContents::transparency: {
        if (!header_valid_)
            break;
        // bKGD holds an index counted from 0, so with 16 entries 16 is too high. The tRNS bytes of
        // an indexed image are alpha values, and each value of a byte is possible.
        if (header_.color_type == 3) {
            if (rule_->contents == ChunkContents::background && data[0] >= palette_entries_)
                found("Chunk error: bKGD index %d is not below %u palette entries\n", data[0],
                      static_cast<unsigned>(palette_entries_));
            break;
        }
        // Samples take two bytes here at each depth, but only the image's bits may be used: depth
        // 4 allows up to 15, depth 16 up to 65535.
        unsigned largest = (1U << header_.bit_depth) - 1;
        for (std::int32_t i = 0; i + 1 < length_; i += 2) {
            unsigned sample = u16_at(data + i);
            if (sample > largest) {
                found("Chunk error: %s sample %u is over %u\n", rule_->type.data(), sample,
                      largest);
                break;
            }
        }
        break;
    }
    case ChunkContents::time: {
        // The first two bytes are the year, which can be any number. A second of 60 is a leap
        // second.
        int month = data[2], day = data[3], hour = data[4], minute = data[5], second = data[6];
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60)
            found("Chunk error: tIME %02d-%02d %02d:%02d:%02d is not a date and time of day\n",
                  month, day, hour, minute, second);
        break;
    }
    case ChunkContents::exif:
        // The TIFF byte order mark, II for little-endian and MM for big-endian.
        if (!(data[0] == data[1] && (data[0] == 'I' || data[0] == 'M')))
            found("Chunk error: eXIf byte order %02X %02X is not II or MM\n", data[0], data[1]);
        break;
    case ChunkContents::profile:
    case ChunkContents::suggested:
    case ChunkContents::compressed:
    // Their bytes were judged as they came; what remains is whether the chunk stopped too early.
    case ChunkContents::international: end_text(); break;
    case ChunkContents::none: break;
    }
}

const char* ChunkRules::end_chunk(bool crc_ok)
{
    // The bytes are not what was written, so findings about them are dropped and the chunk leaves
    // no mark in seen_. The caller reports the CRC itself.
    if (!crc_ok)
        return nullptr;
    if (rule_ == nullptr)
        return has_finding_ ? finding_ : nullptr;
    // judge_contents sets it again if this is an sRGB chunk whose intent is valid.
    srgb_counts_ = false;
    if (!has_finding_)
        judge_contents();
    // A chunk that was read as it stands: a second one of a type that is
    // once only is a repetition, and an sRGB chunk makes iCCP one.
    if (!has_finding_ || srgb_counts_) {
        // The same bit, by index in the table, that judge_start and seen() ask for.
        seen_ |= 1U << (rule_ - RULES);
        srgb_seen_ = srgb_seen_ || is_type(type_, "sRGB");
    }
    // Points into this object, and holds until the next chunk's finding is written over it.
    return has_finding_ ? finding_ : nullptr;
}
