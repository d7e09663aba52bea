// What lumvex's report says of one file, kept as facts for a report that
// scripts read (-j): the header, every chunk walked, every finding with the
// chunk and frame it belongs to, the marker of a scrambled file and the
// animation's declaration. The text report prints the same walk as lines.
#pragma once

#include "png/marker.h"
#include "png/stream.h"
#include "viewer/report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ChunkFact {
    char type[5] = {};
    std::uint64_t offset = 0;  // of its length field, from the start of the file
    std::int32_t length = 0;
    std::uint32_t stored_crc = 0;
    bool crc_matched = false;  // with the check only
};

struct FindingFact {
    std::string text;         // the line as the report prints it, without its line end
    long chunk = -1;          // index into ReportFacts::chunks, or -1
    std::uint32_t frame = 0;  // counted from 1 as the fcTL chunks, or 0
};

struct AnimationFact {
    std::uint32_t frames = 0;
    std::uint32_t plays = 0;
};

struct ReportFacts {
    const char* error = nullptr;  // the message of a report that could not go on
    std::optional<ImageHeader> header;
    std::vector<ChunkFact> chunks;
    std::vector<FindingFact> findings;
    const MarkerForm* marker = nullptr;  // kavrel's marker at the second place
    std::optional<AnimationFact> animation;
    bool image_data_met = false;  // an IDAT chunk was walked
};

// Listens to the walk for the facts, and passes every chunk on to `inner`
// (the check, or nobody). The data of a marker and of acTL is read for the
// facts even where `inner` passes the data over.
class FactsListener final : public ChunkListener {
public:
    FactsListener(ReportFacts& facts, ChunkListener& inner, const class FileCheck* check)
        : facts_(facts), inner_(inner), check_(check)
    {
    }

    bool wants_data() const override { return inner_.wants_data() || wanted_ > 0; }
    void begin_chunk(const char (&type)[5], std::int32_t length) override;
    void add_header(const ImageHeader& header) override { inner_.add_header(header); }
    void add_data(std::span<const std::uint8_t> bytes) override;
    void end_chunk(std::uint32_t stored_crc, bool whole) override;

private:
    ReportFacts& facts_;
    ChunkListener& inner_;
    const FileCheck* check_;
    std::uint64_t offset_ = PNG_SIGNATURE_SIZE;  // after the signature
    std::size_t wanted_ = 0;                     // data bytes of this chunk kept for the facts
    std::array<std::uint8_t, std::max(ACTL_DATA_SIZE, MARKER_DATA_SIZE)> data_{};
    std::size_t data_read_ = 0;
};

// The facts as one line of JSON (RFC 8259), its line end included; `status`
// is the report's exit status (0, 1 or 255). The chunks are given with
// `list_chunks` or `check`, the findings and each chunk's CRC verdict with
// `check`.
std::string json_report_line(const char* path, int status, const ReportFacts& facts,
                             bool list_chunks, bool check);
