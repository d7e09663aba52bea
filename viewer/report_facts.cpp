/*
 * Records what the walk over a file's chunks finds and turns it into one line of JSON. For a chunk
 * the walk calls begin_chunk, then add_data as data arrives, then end_chunk unless a read failed;
 * the inner listener is served before the facts are taken. The few data bytes kept between these
 * calls decide the marker and the animation. The JSON line is built from the collected facts once
 * the walk is over.
 */
#include "viewer/report_facts.h"

#include "png/chunk_type.h"
#include "png/marker.h"
#include "png/stream.h"
#include "viewer/file_check.h"
#include "viewer/json.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::string hex32(std::uint32_t value)
{
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", static_cast<unsigned>(value));
    return text.data();
}

// The form's name as kavrel(1) gives it: "mac?" or its letter.
std::string marker_form_name(const MarkerForm& form)
{
    // The form is told by its address, so the caller must pass the object itself, not a copy.
    if (&form == &STILL_IMAGE_FORM)
        return "mac?";
    return std::string(1, static_cast<char>(form.tag));
}

void write_header(JsonWriter& json, const ImageHeader& header)
{
    // Colour type 9 gives min(9, 7) = 7, the last name, so the index stays inside the table.
    std::size_t name = std::min<std::size_t>(header.color_type, std::size(COLOR_TYPE_NAMES) - 1);
    json.begin_object();
    json.unsigned_member("width", header.width);
    json.unsigned_member("height", header.height);
    json.unsigned_member("bit_depth", header.bit_depth);
    json.unsigned_member("color_type", header.color_type);
    json.string_member("color_type_name", COLOR_TYPE_NAMES[name]);
    json.unsigned_member("compression", header.compression);
    json.unsigned_member("filter", header.filter);
    json.unsigned_member("interlace", header.interlace);
    json.end_object();
}

}  // namespace

void FactsListener::begin_chunk(const char (&type)[5], std::int32_t length)
{
    inner_.begin_chunk(type, length);
    ChunkFact chunk;
    std::memcpy(chunk.type, type, sizeof chunk.type);
    // The first chunk lies at 8, after the signature; an IHDR with 13 data bytes takes 25 in all,
    // so the second lies at 33.
    chunk.offset = offset_;
    chunk.length = length;
    if (type_is(type, IDAT_NAME))
        facts_.image_data_met = true;
    wanted_ = 0;
    data_read_ = 0;
    // This chunk is not yet in the list, so a size of 1 means it is the second. A nonzero
    // `wanted_` makes wants_data ask for the data, and end_chunk tells the two kinds apart by its
    // value, so the two sizes must differ.
    if (facts_.chunks.size() == 1 && type_is(type, MARKER_NAME))
        wanted_ = MARKER_DATA_SIZE;
    else if (type_is(type, ACTL_NAME) && !facts_.animation)
        wanted_ = ACTL_DATA_SIZE;
    facts_.chunks.push_back(chunk);
    // A length the format does not allow ends the walk; no offset follows it.
    if (length >= 0)
        offset_ += whole_chunk_size(static_cast<std::uint32_t>(length));
}

void FactsListener::add_data(std::span<const std::uint8_t> bytes)
{
    if (inner_.wants_data())
        inner_.add_data(bytes);
    // Takes only what is still missing: with 8 wanted and 5 held, a block of 10 gives 3 and the
    // rest is dropped. This keeps the copy inside `data_`.
    std::size_t taken = std::min(wanted_ - std::min(wanted_, data_read_), bytes.size());
    std::memcpy(data_.data() + data_read_, bytes.data(), taken);
    data_read_ += taken;
}

void FactsListener::end_chunk(std::uint32_t stored_crc, bool whole)
{
    // The check has to see the end of the chunk before its CRC verdict is asked for below.
    inner_.end_chunk(stored_crc, whole);
    ChunkFact& chunk = facts_.chunks.back();
    chunk.stored_crc = stored_crc;
    chunk.crc_matched = whole && check_ != nullptr && check_->crc_matched();
    // The stored CRC plays no part here, and a longer marker is judged by its first bytes.
    if (wanted_ == MARKER_DATA_SIZE) {
        // A marker too short to name its form is read as kavrel reads one.
        facts_.marker = data_read_ == MARKER_DATA_SIZE
                            ? &marker_form_of(std::span(data_).first<MARKER_DATA_SIZE>())
                            : &STILL_IMAGE_FORM;
    } else if (wanted_ == ACTL_DATA_SIZE && data_read_ == ACTL_DATA_SIZE &&
               chunk.length == static_cast<std::int32_t>(ACTL_DATA_SIZE)) {
        // Only an acTL of exactly the right length gets here, so after a malformed one a later
        // acTL can still supply the counts. Both are big-endian: 00 00 00 03 00 00 00 00 means 3
        // frames and 0 plays.
        facts_.animation = AnimationFact{u32_be_at(data_.data()), u32_be_at(data_.data() + 4)};
    }
    wanted_ = 0;
}

std::string json_report_line(const char* path, int status, const ReportFacts& facts,
                             bool list_chunks, bool check)
{
    std::string line;
    JsonWriter json(line);
    const std::string_view name = path;
    json.begin_object();
    json.string_member("file", name);
    // JSON text is UTF-8, so a path in other bytes is also given in hex, which keeps it exact.
    if (!is_utf8(name))
        json.string_member("file_bytes", hex_bytes(name));
    json.number_member("status", status == -1 ? 255 : status);
    json.key("error");
    if (facts.error != nullptr) {
        std::string_view error = facts.error;
        if (error.ends_with('\n'))
            error.remove_suffix(1);
        json.string(error);
    } else {
        json.null();
    }
    json.key("header");
    if (facts.header)
        write_header(json, *facts.header);
    else
        json.null();
    if (list_chunks || check) {
        json.key("chunks");
        json.begin_array();
        for (const ChunkFact& chunk : facts.chunks) {
            json.begin_object();
            json.string_member("type", printable_type(chunk.type, ZeroByte::ENDS_TYPE).text);
            json.unsigned_member("offset", chunk.offset);
            // Stays signed: a stored length of FFFFFFFF is given as -1.
            json.number_member("length", chunk.length);
            json.string_member("crc", hex32(chunk.stored_crc));
            if (check) {
                json.boolean_member("crc_ok", chunk.crc_matched);
            }
            json.end_object();
        }
        json.end_array();
    }
    if (check) {
        json.key("findings");
        json.begin_array();
        for (const FindingFact& finding : facts.findings) {
            json.begin_object();
            json.string_member("text", finding.text);
            // A finding that belongs to no chunk has index -1 and gets neither offset nor type.
            if (finding.chunk >= 0 &&
                static_cast<std::size_t>(finding.chunk) < facts.chunks.size()) {
                const ChunkFact& chunk = facts.chunks[static_cast<std::size_t>(finding.chunk)];
                json.unsigned_member("offset", chunk.offset);
                json.string_member("chunk", printable_type(chunk.type, ZeroByte::ENDS_TYPE).text);
            }
            if (finding.frame > 0) {
                json.unsigned_member("frame", finding.frame);
            }
            json.end_object();
        }
        json.end_array();
    }
    json.boolean_member("scrambled", facts.marker != nullptr);
    if (facts.marker != nullptr)
        json.string_member("marker_form", marker_form_name(*facts.marker));
    json.key("animation");
    if (facts.animation) {
        json.begin_object();
        json.unsigned_member("frames", facts.animation->frames);
        json.unsigned_member("plays", facts.animation->plays);
        json.end_object();
    } else {
        json.null();
    }
    json.end_object();
    line += '\n';
    return line;
}
