// lumvex on every prefix of a small image, from a file and from a pipe: it
// must end, and say what an independent reading of the same bytes says; with
// -k, that the file is cut short exactly when libpng refuses it.
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string LUMVEX = LUMVEX_PROGRAM;

struct Report {
    std::string output;
    int status;
};

// The report's rules, read straight from the bytes: a byte beyond the end
// counts as -1 in a 32-bit value (which wraps) and as 255 in a one-byte
// field; a chunk whose length and type are not all there gets no line.
class ReportModel {
public:
    explicit ReportModel(const std::string& bytes) : bytes_(bytes) {}

    Report report(const std::string& name, bool list)
    {
        out_ = "Reading file " + name + "\n";
        if (bytes_.compare(0, PNG_SIGNATURE_BYTES.size(), PNG_SIGNATURE_BYTES) != 0)
            return {out_ + "Not a png file!\n", 255};
        at_ = PNG_SIGNATURE_BYTES.size();
        if (chunk() != 0)
            return {out_ + "Header not found!\n", 255};
        if (list) {
            while (chunk() == 0) {
            }
        }
        return {out_, 0};
    }

    // lumvex -k: the report, then the one finding a cut file gets: where the
    // file ends, inside a chunk whose type was read or before IEND. The
    // image's chunks are otherwise all sound.
    Report checked(const std::string& name, bool list)
    {
        Report shown = report(name, list);
        if (shown.status != 0)
            return shown;
        (void)report(name, true);  // walks every chunk, to where the input ends
        std::string finding;
        if (!ended_inside_.empty())
            finding = "File ends inside chunk " + ended_inside_ + "\n";
        else if (!at_end_)
            finding = "File ends before IEND\n";
        if (finding.empty())
            return {shown.output + "No errors\n", 0};
        return {shown.output + finding + count_line(1), 1};
    }

private:
    int byte(std::size_t at) const
    {
        return at < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at]) : -1;
    }
    static bool is(const std::string& type, const char* name)
    {
        for (std::size_t i = 0; i < 4; ++i) {
            char c = type[i];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (c != name[i])
                return false;
        }
        return true;
    }
    static std::string printable(const std::string& type)
    {
        std::string text;
        for (char c : type) {
            if (c == '\0')
                break;
            auto b = static_cast<std::uint8_t>(c);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += b >= 0x20 && b <= 0x7E ? std::string(1, c) : escaped;
        }
        return text;
    }
    void line(const char* format, auto... values)
    {
        char text[256];
        std::snprintf(text, sizeof text, format, values...);
        out_ += text;
    }

    // -1 when the input ended during the chunk, 1 after IEND, 0 otherwise.
    int chunk()
    {
        ended_inside_.clear();
        at_end_ = false;
        if (at_ + 8 > bytes_.size())
            return -1;
        const auto length = static_cast<std::int32_t>(be32_read_at(bytes_, at_));
        const std::string type = bytes_.substr(at_ + 4, 4);
        std::size_t end = 0;
        if (is(type, "IHDR") && length == 13) {
            int field[5];
            for (std::size_t i = 0; i < 5; ++i)
                field[i] = byte(at_ + 16 + i) & 0xFF;
            static const char* const names[] = {"grayscale",  "unknown", "rgb",       "indexed",
                                                "gray+alpha", "unknown", "rgb+alpha", "unknown"};
            line("PNG Image Header: Size %u x %u\n", be32_read_at(bytes_, at_ + 8),
                 be32_read_at(bytes_, at_ + 12));
            line("BitDepth %d, ColorType %d (%s)\n", field[0], field[1],
                 names[field[1] < 7 ? field[1] : 7]);
            line("Compression %d, Filter %d, Interlace %d\n", field[2], field[3], field[4]);
            end = at_ + 25;
        } else if (length < 0) {
            line("Chunk %s    len=%6d       crc=%08X\n", printable(type).c_str(), length,
                 0xFEFEFEFFu);
            return -1;
        } else {
            const std::size_t data_end = at_ + 8 + static_cast<std::size_t>(length);
            line("Chunk %s    len=%6d       crc=%08X\n", printable(type).c_str(), length,
                 be32_read_at(bytes_, data_end));
            end = data_end + 4;
        }
        at_ = end;
        if (end > bytes_.size()) {
            ended_inside_ = printable(type);
            return -1;
        }
        at_end_ = is(type, "IEND");
        return at_end_ ? 1 : 0;
    }

    const std::string& bytes_;
    std::size_t at_ = 0;
    std::string out_;
    std::string ended_inside_;  // the type of a chunk the input ended in
    bool at_end_ = false;       // the last chunk read was IEND
};

// Signature, IHDR, PLTE, tEXt, several IDAT chunks and IEND, in a few hundred bytes.
std::string small_image()
{
    // clang-format off
    return write_png({.width = 12, .height = 10, .bit_depth = 2, .color_type = 3, .idat_size = 12,
                      .with_text = true});
    // clang-format on
}

// lumvex on cut.png, with and without -c (and -k when `check`), against the
// model's report of the same bytes.
void expect_reports_of_file(const ScratchDirectory& scratch, ReportModel& model, bool check)
{
    for (bool list : {false, true}) {
        std::vector<std::string> arguments = {LUMVEX};
        if (check)
            arguments.push_back("-k");
        arguments.push_back("cut.png");
        if (list)
            arguments.push_back("-c");
        const Report expected =
            check ? model.checked("cut.png", list) : model.report("cut.png", list);
        ProcessResult result = run_program(arguments, {.working_directory = scratch.path()});
        const std::string flags = std::string(check ? "-k " : "") + (list ? "-c" : "");
        EXPECT_EQ(result.output, expected.output) << flags;
        EXPECT_EQ(result.status, expected.status) << flags;
        EXPECT_EQ(result.errors, "");
    }
}

TEST(LumvexTruncation, EveryPrefixEndsWithTheReportOfItsBytes)
{
    const std::string image = small_image();
    std::vector<std::string> types;
    for (const ParsedChunk& parsed : parse_chunks(image))
        types.push_back(parsed.type);
    ASSERT_LT(image.size(), 400u);
    ASSERT_GE(std::count(types.begin(), types.end(), "IDAT"), 2);
    ASSERT_NE(std::find(types.begin(), types.end(), "tEXt"), types.end());
    // The model itself, on the whole image: every chunk after the header listed.
    const Report whole = ReportModel(image).report("cut.png", true);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(std::count(whole.output.begin(), whole.output.end(), '\n'),
              static_cast<long>(types.size()) + 3);

    ScratchDirectory scratch;
    for (std::size_t cut = 0; cut <= image.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string prefix = image.substr(0, cut);
        ReportModel model(prefix);
        write_file(scratch / "cut.png", prefix);
        expect_reports_of_file(scratch, model, false);
        // Through a pipe the data is read over instead of sought over.
        const Report piped = model.report("/dev/stdin", true);
        ProcessResult result = run_program({LUMVEX, "-c", "/dev/stdin"}, {.input = prefix});
        EXPECT_EQ(result.output, piped.output) << "from a pipe";
        EXPECT_EQ(result.status, piped.status) << "from a pipe";
        if (HasFailure())
            break;  // one cut that fails tells enough
    }
}

// With -k every cut file is found cut, where it is cut, and libpng, the
// independent decoder, refuses exactly those files too.
TEST(LumvexTruncation, EveryPrefixIsFoundCutAsLibpngFindsIt)
{
    const std::string image = small_image();
    ScratchDirectory scratch;
    for (std::size_t cut = 0; cut <= image.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string prefix = image.substr(0, cut);
        ReportModel model(prefix);
        write_file(scratch / "cut.png", prefix);
        expect_reports_of_file(scratch, model, true);
        EXPECT_EQ(decode_png(prefix).ok, cut == image.size());
        if (HasFailure())
            break;
    }
}

}  // namespace
