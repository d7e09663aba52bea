// lumvex -k on animations: built by hand around images libpng writes, and
// written by Pillow; every valid one is checked clean, and each planted fault
// (a table of them, one per rule of acTL, fcTL, fdAT, the sequence and each
// frame's data) is found with its own finding, the rest of the file clean.
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// The program runs as a process of its own, so these tests judge it by its output, its error
// output and its exit status.
const std::string LUMVEX = LUMVEX_PROGRAM;

// Splits after each newline and keeps it on its line, so expected findings are written with their
// "\n". A last line without a newline is kept as it stands: "a\nb" gives "a\n" and "b". Empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // With no newline left, the last character stands in for it, so the length end - at + 1
        // still reaches the end of the text and the next start lies past it, which ends the loop.
        if (end == std::string::npos)
            end = text.size() - 1;
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

// One run of the program taken apart. The findings keep their order and their newlines, so a test
// can compare the whole list at once and an extra finding fails it as surely as a missing one.
struct Checked {
    std::vector<std::string> findings;  // the lines between the header's and the count
    std::string count;
    int status = -1;
};

// lumvex -k on `png`: without -c its report is the header's three lines,
// the findings and the count.
Checked check_file(const ScratchDirectory& scratch, const std::string& png)
{
    // The same name serves every call, so one scratch directory is enough for a whole loop. The
    // result holds its own copies of the lines and does not depend on the file afterwards.
    write_file(scratch / "anim.png", png);
    ProcessResult result =
        run_program({LUMVEX, "-k", "anim.png"}, {.working_directory = scratch.path()});
    EXPECT_EQ(result.errors, "");
    Checked checked;
    checked.status = result.status;
    std::vector<std::string> lines = lines_of(result.output);
    // At least 5 lines are needed for the range below to be valid: with exactly 5 it is empty and
    // the fifth is the count, with 6 the fifth is the one finding. ADD_FAILURE is used because
    // GoogleTest's ASSERT macros need a function that returns void; the caller goes on with empty
    // findings and count.
    if (lines.size() < 5) {
        ADD_FAILURE() << "a short report:\n" << result.output;
        return checked;
    }
    checked.findings.assign(lines.begin() + 4, lines.end() - 1);
    checked.count = lines.back();
    return checked;
}

// A chunk string is laid out as in the file: 4 bytes of length, 4 of type, the data, 4 of CRC. The
// helpers below count their offsets from that.
std::string type_of(const std::string& c)
{
    return c.substr(4, 4);
}

// The 12 bytes taken off are the length, the type and the CRC. The string must be a whole chunk of
// at least 12 bytes, or the subtraction wraps.
std::string data_of(const std::string& c)
{
    return c.substr(8, c.size() - 12);
}

// The chunks with every fcTL and fdAT numbered again from 0, in file order.
std::vector<std::string> renumbered(std::vector<std::string> chunks)
{
    // The counter is shared by fcTL and fdAT, since the two kinds of chunk are numbered in one
    // sequence. Faults that add or remove such chunks pass through here, so that their own rule is
    // broken and not the numbering too.
    std::uint32_t sequence = 0;
    for (std::string& c : chunks) {
        if (type_of(c) == "fcTL" || type_of(c) == "fdAT") {
            std::string data = data_of(c);
            // A chunk too short to hold a number stays as it is and uses none up, so the next one
            // continues the sequence without a gap.
            if (data.size() >= 4)
                c = chunk(type_of(c), be32(sequence++) + data.substr(4));
        }
    }
    return chunks;
}

// Indexes of the chunks of `type`.
std::vector<std::size_t> where(const std::vector<std::string>& chunks, const std::string& type)
{
    // Indexes come out in file order. Callers use at() on the result, so a chunk type that is
    // absent throws instead of reading past the end. An index is stale once a chunk before it is
    // inserted or erased.
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (type_of(chunks[i]) == type)
            found.push_back(i);
    }
    return found;
}

// The chunks of a file, one string each, the signature apart.
std::vector<std::string> chunks_of(const std::string& png)
{
    // The stored length and CRC are passed on as they were read, where chunk() would take neither,
    // so bytes the file holds there are not silently replaced.
    std::vector<std::string> chunks;
    for (const ParsedChunk& parsed : parse_chunks(png))
        chunks.push_back(chunk_with(parsed.length, parsed.type, parsed.data, parsed.stored_crc));
    return chunks;
}

// The default image 16 x 16 RGB in the animation, then two frames in fdAT
// chunks of 100 bytes: 8 x 8 at 4,4 and the whole canvas.
AnimationLayout base_animation()
{
    // The small frame covers columns and rows 4 to 11, so it fits with room on every side and a
    // single changed field can push it out. The fdAT size matters too: the second frame must fill
    // at least two fdAT chunks, because the sequence faults change the second of them.
    return {.canvas = {.width = 16, .height = 16, .seed = 31},
            .frames = {{16, 16},
                       {.width = 8, .height = 8, .x = 4, .y = 4, .dispose = 1, .blend = 1},
                       {16, 16}},
            .fdat_size = 100};
}

// The rows of a frame of `width` x `height` RGB pixels, filter type 0.
std::string frame_rows(std::uint32_t width, std::uint32_t height)
{
    // A row is one filter byte and 3 bytes a pixel, so 16 x 16 gives 16 rows of 49 bytes, 784 in
    // all. The seed changes with y, which gives each row its own content.
    std::string rows;
    for (std::uint32_t y = 0; y < height; ++y)
        rows += '\0' + random_bytes(static_cast<std::size_t>(width) * 3, y + 7);
    return rows;
}

// The chunks with the fdAT chunks of fcTL number `frame` (counted from 1)
// replaced by one fdAT holding `stream`, numbered again.
std::vector<std::string> with_frame_stream(std::vector<std::string> chunks, std::size_t frame,
                                           const std::string& stream)
{
    // Frames count from 1 here, as they do in the program's messages, while the index into the
    // fcTL list counts from 0. at() throws for a frame the file does not have.
    std::size_t control = where(chunks, "fcTL").at(frame - 1);
    std::size_t end = control + 1;
    // Stops at the first chunk that is not fdAT, so the next frame's fcTL and data are left alone.
    // For a frame held in IDAT the range is empty and nothing is erased.
    while (end < chunks.size() && type_of(chunks[end]) == "fdAT")
        ++end;
    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(control) + 1,
                 chunks.begin() + static_cast<std::ptrdiff_t>(end));
    // The sequence number 0 is a placeholder. The renumbering that follows sets it, and also moves
    // down the later chunks when several fdAT chunks became one.
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(control) + 1,
                  chunk("fdAT", be32(0) + stream));
    return renumbered(chunks);
}

// Offsets count from the start of the data, sequence number included: 4 is the width, 8 the
// height, 12 x, 16 y, 24 the dispose op and 25 the blend op. The replacement has the length of
// what it covers, so the chunk stays 26 bytes long and is built again around the changed field.
std::string with_fctl_field(const std::string& c, std::size_t at, const std::string& bytes)
{
    std::string data = data_of(c);
    data.replace(at, bytes.size(), bytes);
    return chunk("fcTL", data);
}

// The format must hold exactly two conversions for unsigned values, such as %u or %08X. A result
// of 160 characters or more would be cut short.
std::string text(const char* format, unsigned a, unsigned b)
{
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

// One row of the table. The function takes the chunks by value, so a fault is planted in a copy
// and the next starts from the undamaged file. The findings are the complete list expected, in
// order.
struct Fault {
    std::string name;
    std::function<std::vector<std::string>(std::vector<std::string>)> plant;
    std::vector<std::string> findings;
};

// The functions in the table outlive this call, so they capture by copy, the small helper lambdas
// included; a capture by reference would dangle. The numbers read from the base here hold only if
// the test plants the faults in the same animation.
std::vector<Fault> faults()
{
    const std::string whole_rows = frame_rows(16, 16);
    const std::string stream = compressed(whole_rows);
    // Adler-32 starts from 1 and runs over the uncompressed rows, filter bytes included. This is
    // the value the program should compute for the damaged stream.
    std::uint32_t adler =
        static_cast<std::uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(whole_rows.data()),
                                           static_cast<uInt>(whole_rows.size())));
    std::string bad_adler = stream;
    // A zlib stream ends with its Adler-32, high byte first, so flipping a bit in the last byte
    // changes the stored value by exactly 0x10 in its low byte. The rows still inflate correctly.
    bad_adler.back() = static_cast<char>(bad_adler.back() ^ 0x10);
    std::string bad_filter = whole_rows;
    // The length of one row, 1 + 48 = 49, is also the index of the second row's filter byte. PNG
    // defines filter types 0 to 4, so 5 there is reported for row 2 of 16.
    const std::size_t row = 1 + 16 * 3;
    bad_filter[row] = 5;
    std::string bad_header = stream;
    // The two header bytes read as one 16-bit number must be a multiple of 31. Flipping the lowest
    // bit moves that number by one, so the check fails before any data is inflated.
    bad_header[1] = static_cast<char>(bad_header[1] ^ 1);
    // Counts fcTL chunks from 0, unlike with_frame_stream, which counts from 1: control(c, 2) and
    // with_frame_stream(c, 3, ...) speak of the same frame.
    auto control = [](const std::vector<std::string>& c, std::size_t n) {
        return where(c, "fcTL").at(n);
    };
    const std::vector<std::string> base = chunks_of(write_animation(base_animation()));
    // Offset 8 is where a chunk's data begins, which for fcTL and fdAT is the sequence number. The
    // expected messages are made from these numbers, so they follow the layout if the number of
    // fdAT chunks changes.
    const std::uint32_t third_control = be32_at(base[control(base, 2)], 8);
    const std::uint32_t second_fdat = be32_at(base[control(base, 1) + 2], 8);
    auto replace_at = [](std::vector<std::string> c, std::size_t i, const std::string& by) {
        c[i] = by;
        return c;
    };
    // The chunk to insert may be a reference into the caller's vector. That works because the
    // insertion happens in a copy, so the vector it points into does not move; with the vector
    // taken by reference it could dangle.
    auto insert_at = [](std::vector<std::string> c, std::size_t i, const std::string& by) {
        c.insert(c.begin() + static_cast<std::ptrdiff_t>(i), by);
        return c;
    };
    auto actl_index = [](const std::vector<std::string>& c) { return where(c, "acTL").at(0); };
    auto first_idat = [](const std::vector<std::string>& c) { return where(c, "IDAT").at(0); };
    auto last_idat = [](const std::vector<std::string>& c) { return where(c, "IDAT").back(); };
    auto sequence_of = [](const std::string& c) { return be32_at(c, 8); };
    // Sets the number and keeps the rest: 12 bytes stand before the remaining data and 4 of CRC
    // after it, hence size - 16. The chunk must hold at least 4 bytes of data.
    auto with_sequence = [](const std::string& c, std::uint32_t n) {
        return chunk(c.substr(4, 4), be32(n) + c.substr(12, c.size() - 16));
    };

    return {
        {"acTL of length 9",
         [=](auto c) {
             // The frame count and play count stay right and one byte is added, so the length is
             // the one thing wrong.
             return replace_at(c, actl_index(c), chunk("acTL", be32(3) + be32(0) + "x"));
         },
         {"Chunk error: acTL of length 9, not 8\n"}},
        {"acTL after IDAT",
         [=](auto c) {
             // The chunk is copied out before it is erased, and the fcTL index is looked up after
             // that, since the erase moves it. The moved acTL still gives 3 frames with two fcTL
             // chunks left, yet the expected list has just the order error.
             std::string actl = c[actl_index(c)];
             c.erase(c.begin() + static_cast<std::ptrdiff_t>(actl_index(c)));
             // The default image out of the animation, so that no fcTL comes before it.
             c.erase(c.begin() + static_cast<std::ptrdiff_t>(control(c, 0)));
             return renumbered(insert_at(c, last_idat(c) + 1, actl));
         },
         {"Order error: acTL after IDAT\n"}},
        {"second acTL",
         [=](auto c) { return insert_at(c, actl_index(c) + 1, c[actl_index(c)]); },
         {"Order error: second acTL\n"}},
        {"acTL of no frames",
         [=](auto c) { return replace_at(c, actl_index(c), chunk("acTL", be32(0) + be32(0))); },
         {"Chunk error: acTL frame count 0, not 1 or more\n"}},
        {"acTL counts a frame more",
         [=](auto c) { return replace_at(c, actl_index(c), chunk("acTL", be32(4) + be32(0))); },
         {"Chunk error: acTL gives 4 frames, the file has 3 fcTL chunks\n"}},
        {"acTL counts a frame fewer",
         [=](auto c) { return replace_at(c, actl_index(c), chunk("acTL", be32(2) + be32(0))); },
         {"Chunk error: acTL gives 2 frames, the file has 3 fcTL chunks\n"}},
        {"fcTL whose x and width wrap past 2^32",
         [=](auto c) {
             // 0xFFFFFFF8 + 8 is 2^32, which is 0 in 32 bits, so a bounds check that adds in 32
             // bits would take this frame as inside. The case for y below does the same:
             // 0xFFFFFFFC + 8 wraps to 4.
             return replace_at(c, control(c, 1),
                               with_fctl_field(c[control(c, 1)], 12, be32(0xFFFFFFF8)));
         },
         {"Chunk error: fcTL frame of 8 x 8 at 4294967288,4 is outside the 16 x 16 image\n"}},
        {"fcTL whose y and height wrap past 2^32",
         [=](auto c) {
             return replace_at(c, control(c, 1),
                               with_fctl_field(c[control(c, 1)], 16, be32(0xFFFFFFFC)));
         },
         {"Chunk error: fcTL frame of 8 x 8 at 4,4294967292 is outside the 16 x 16 image\n"}},
        {"fcTL of length 25",
         [=](auto c) {
             // Drops the last byte, the blend op. The sequence number at the front is intact, so
             // the chunks that follow are still in sequence.
             return replace_at(c, control(c, 1),
                               chunk("fcTL", data_of(c[control(c, 1)]).substr(0, 25)));
         },
         {"Chunk error: fcTL of length 25, not 26\n"}},
        {"fcTL width 0",
         [=](auto c) {
             return replace_at(c, control(c, 1), with_fctl_field(c[control(c, 1)], 4, be32(0)));
         },
         {"Chunk error: fcTL frame of 0 x 8, not at least 1 x 1\n"}},
        {"fcTL frame past the right edge",
         [=](auto c) {
             // 9 + 8 = 17, one column past the 16 the canvas has: the smallest step over the edge.
             return replace_at(c, control(c, 1), with_fctl_field(c[control(c, 1)], 12, be32(9)));
         },
         {"Chunk error: fcTL frame of 8 x 8 at 9,4 is outside the 16 x 16 image\n"}},
        {"fcTL frame past the bottom edge",
         [=](auto c) {
             // The third frame fills the canvas, so moving it down by a single row is enough: 1 +
             // 16 = 17.
             return replace_at(c, control(c, 2), with_fctl_field(c[control(c, 2)], 16, be32(1)));
         },
         {"Chunk error: fcTL frame of 16 x 16 at 0,1 is outside the 16 x 16 image\n"}},
        {"fcTL dispose op 3",
         [=](auto c) {
             return replace_at(c, control(c, 1), with_fctl_field(c[control(c, 1)], 24, "\x03"));
         },
         {"Chunk error: fcTL dispose op 3 is not 0, 1 or 2\n"}},
        {"fcTL blend op 2",
         [=](auto c) {
             return replace_at(c, control(c, 1), with_fctl_field(c[control(c, 1)], 25, "\x02"));
         },
         {"Chunk error: fcTL blend op 2 is not 0 or 1\n"}},
        {"second fcTL before IDAT",
         [=](auto c) {
             // A copy of the first fcTL goes in behind it. The count is raised to 4 and everything
             // numbered again, because otherwise the frame count and the sequence would be wrong
             // as well.
             c = insert_at(c, control(c, 0) + 1, c[control(c, 0)]);
             c = replace_at(c, actl_index(c), chunk("acTL", be32(4) + be32(0)));
             return renumbered(c);
         },
         {"Order error: second fcTL before IDAT\n"}},
        {"fcTL before IDAT not the whole image",
         [=](auto c) {
             // 16 x 15 at the origin lies inside the image, so the bounds rule holds and just the
             // rule for the whole image is broken. The number 0 is right for the first fcTL.
             return replace_at(c, control(c, 0),
                               chunk("fcTL", fctl_data(0, {.width = 16, .height = 15})));
         },
         {"Chunk error: fcTL before IDAT is 16 x 15 at 0,0, not the whole image\n"}},
        {"fcTL before IDAT off the origin",
         [=](auto c) {
             // This frame has the right size but reaches column 17, so it breaks the bounds rule
             // as well as the one for the whole image. The bounds finding alone is expected.
             return replace_at(c, control(c, 0),
                               chunk("fcTL", fctl_data(0, {.width = 16, .height = 16, .x = 1})));
         },
         {"Chunk error: fcTL frame of 16 x 16 at 1,0 is outside the 16 x 16 image\n"}},
        {"fcTL without acTL",
         [=](auto c) {
             // acTL carries no sequence number, so nothing needs numbering again. Three fcTL
             // chunks are left without it, but one finding is expected, not three.
             c.erase(c.begin() + static_cast<std::ptrdiff_t>(actl_index(c)));
             return c;
         },
         {"Order error: fcTL before any acTL\n"}},
        {"fdAT of length 3",
         [=](auto c) { return insert_at(c, control(c, 2) + 1, chunk("fdAT", "abc")); },
         {"Chunk error: fdAT of length 3, not at least 4\n"}},
        {"fdAT before IDAT",
         [=](auto c) {
             return renumbered(insert_at(c, first_idat(c), chunk("fdAT", be32(0) + "x")));
         },
         {"Order error: fdAT before IDAT\n"}},
        {"fdAT before its frame's fcTL",
         [=](auto c) { return renumbered(insert_at(c, last_idat(c) + 1, chunk("fdAT", be32(0)))); },
         {"Order error: fdAT before its frame's fcTL\n"}},
        {"sequence with a gap",
         [=](auto c) {
             // Every number from the third fcTL on goes up by one, which leaves a single break in
             // the sequence. The program must go on from the number it read, or each later chunk
             // would add a finding.
             for (std::size_t i = control(c, 2); i < c.size(); ++i) {
                 if (type_of(c[i]) == "fcTL" || type_of(c[i]) == "fdAT")
                     c[i] = with_sequence(c[i], sequence_of(c[i]) + 1);
             }
             return c;
         },
         {text("Order error: sequence number %u of fcTL, expected %u\n", third_control + 1,
               third_control)}},
        {"sequence with a repeat",
         [=](auto c) {
             // This is the chunk's index, while the outer variable of the same name, used in the
             // expected text, is its sequence number. The fcTL chunks take 0 and 1 and the first
             // fdAT 2, so the second fdAT has 3; it is given 2 again, and later numbers move down
             // to follow it.
             std::size_t second_fdat = control(c, 1) + 2;
             c[second_fdat] = with_sequence(c[second_fdat], sequence_of(c[second_fdat]) - 1);
             for (std::size_t i = second_fdat + 1; i < c.size(); ++i) {
                 if (type_of(c[i]) == "fcTL" || type_of(c[i]) == "fdAT")
                     c[i] = with_sequence(c[i], sequence_of(c[i]) - 1);
             }
             return c;
         },
         {text("Order error: sequence number %u of fdAT, expected %u\n", second_fdat - 1,
               second_fdat)}},
        {"sequence from 1",
         [=](auto c) {
             for (std::string& each : c) {
                 if (type_of(each) == "fcTL" || type_of(each) == "fdAT")
                     each = with_sequence(each, sequence_of(each) + 1);
             }
             return c;
         },
         {"Order error: sequence number 1 of fcTL, expected 0\n"}},
        {"frame data: Adler-32",
         [=](auto c) { return with_frame_stream(c, 3, bad_adler); },
         {text("Image data error in frame 3: Adler-32 stored %08X, computed %08X\n", adler ^ 0x10,
               adler)}},
        {"frame data: a row short",
         [=](auto c) {
             // 15 rows of 49 bytes, 735 of the 784 needed. They are compressed afresh, so the zlib
             // stream is complete and correct in itself and just the image is short.
             return with_frame_stream(c, 3, compressed(whole_rows.substr(0, 15 * row)));
         },
         {"Image data error in frame 3: the zlib stream ends before the image is complete\n"}},
        {"frame data: a byte too many",
         [=](auto c) { return with_frame_stream(c, 3, compressed(whole_rows + '\0')); },
         {"Image data error in frame 3: more data than the image holds\n"}},
        {"frame data: rows for a frame twice as tall",
         [=](auto c) { return with_frame_stream(c, 2, compressed(frame_rows(8, 16))); },
         {"Image data error in frame 2: more data than the image holds\n"}},
        {"frame data: filter type 5",
         [=](auto c) { return with_frame_stream(c, 3, compressed(bad_filter)); },
         {"Image data error in frame 3: filter type 5 in row 2 of 16\n"}},
        {"frame data: zlib header check",
         [=](auto c) { return with_frame_stream(c, 3, bad_header); },
         {"Image data error in frame 3: incorrect header check\n"}},
        {"frame data: bytes after the stream",
         [=](auto c) { return with_frame_stream(c, 3, stream + "xyz"); },
         {"Image data error in frame 3: data after the end of the zlib stream\n"}},
        {"frame data: cut off",
         [=](auto c) {
             // Frame 2 needs 200 bytes of rows, 192 of them random, which do not compress into 50
             // bytes. The cut therefore falls inside the stream.
             return with_frame_stream(c, 2, compressed(frame_rows(8, 8)).substr(0, 50));
         },
         {"Image data error in frame 2: the fdAT chunks end inside the zlib stream\n"}},
        {"frame without fdAT",
         [=](auto c) {
             // The fcTL stays, so the count in acTL remains right. The loop ends at the third
             // frame's fcTL, which follows once the fdAT chunks are gone.
             std::size_t frame = control(c, 1);
             while (type_of(c[frame + 1]) == "fdAT")
                 c.erase(c.begin() + static_cast<std::ptrdiff_t>(frame) + 1);
             return renumbered(c);
         },
         {"Order error: frame 2 has no fdAT chunk\n"}},
    };
}

// Valid animations built by hand: the default image in the animation or not,
// frames split over several fdAT chunks, an fdAT of no data, sub-rectangles,
// every colour type, 16 bits, interlaced.
std::vector<std::pair<std::string, AnimationLayout>> valid_animations()
{
    std::vector<std::pair<std::string, AnimationLayout>> cases;
    cases.emplace_back("rgb, default image in it", base_animation());
    AnimationLayout apart = base_animation();
    // The first frame described the default image, so it is taken out along with the flag; the two
    // frames left both have their data in fdAT.
    apart.default_image_is_frame = false;
    apart.frames.erase(apart.frames.begin());
    cases.emplace_back("default image apart", apart);
    AnimationLayout one_fdat = base_animation();
    // A size of 0 asks for no splitting, as the case's name says.
    one_fdat.fdat_size = 0;
    cases.emplace_back("one fdAT a frame", one_fdat);
    AnimationLayout byte_fdats = base_animation();
    // With one byte a chunk, the zlib header, the blocks and the Adler-32 are all split across
    // chunks, so the program has to carry its inflate state from one fdAT to the next.
    byte_fdats.fdat_size = 1;
    byte_fdats.empty_fdat = true;
    cases.emplace_back("one byte an fdAT, and an empty one", byte_fdats);
    // Each format comes twice: without interlacing and with the default image as the first frame,
    // then interlaced and with that image apart.
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace : {0, 1}) {
            AnimationLayout animation;
            animation.canvas =
                image_in_format(format, interlace, 40 + static_cast<unsigned>(format.bit_depth));
            animation.default_image_is_frame = interlace == 0;
            if (animation.default_image_is_frame)
                animation.frames.push_back({animation.canvas.width, animation.canvas.height});
            // One pixel at column 36, so the canvas must be at least 37 wide. When interlaced with
            // Adam7, a 1 x 1 image has a pixel in the first pass and none in the other six, which
            // must then take no bytes.
            animation.frames.push_back({.width = 1, .height = 1, .x = 36, .y = 0});
            // 13 pixels do not fill whole bytes at low depths: at 1 bit a row is 2 bytes with 3
            // bits unused. The frame ends at row 12, so the canvas must be at least that high.
            animation.frames.push_back({.width = 13, .height = 7, .x = 3, .y = 5, .dispose = 2});
            animation.frames.push_back(
                {.width = 37, .height = animation.canvas.height, .blend = 1});
            animation.fdat_size = 97;
            cases.emplace_back("colour type " + std::to_string(format.color_type) + ", depth " +
                                   std::to_string(format.bit_depth) + ", interlace " +
                                   std::to_string(interlace),
                               animation);
        }
    }
    return cases;
}

TEST(LumvexAnimation, ValidAnimationsBuiltByHandHaveNoErrors)
{
    // The layouts also pass through libpng, so a fault in how the default image was built shows up
    // as a failure there and not just as a finding of the program.
    ScratchDirectory scratch;
    for (const auto& [name, layout] : valid_animations()) {
        SCOPED_TRACE(name);
        const std::string png = write_animation(layout);
        // libpng, which passes over the animation chunks, takes the default image.
        EXPECT_TRUE(decode_png(png).ok);
        Checked checked = check_file(scratch, png);
        EXPECT_EQ(checked.findings, std::vector<std::string>{});
        EXPECT_EQ(checked.count, "No errors\n");
        EXPECT_EQ(checked.status, 0);
    }
}

TEST(LumvexAnimation, EachPlantedFaultIsFound)
{
    ScratchDirectory scratch;
    const std::vector<std::string> base = chunks_of(write_animation(base_animation()));
    for (const Fault& fault : faults()) {
        SCOPED_TRACE(fault.name);
        // The fault is planted in a copy of the base, so the order of the table does not matter.
        // The signature, which the chunk list lacks, has to be put back before the file is
        // checked.
        Checked checked = check_file(scratch, png_of(fault.plant(base)));
        // Comparing the whole list also proves that one planted fault does not set off others, for
        // example in the frame count or the sequence.
        EXPECT_EQ(checked.findings, fault.findings);
        EXPECT_EQ(checked.status, fault.findings.empty() ? 0 : 1);
    }
}

// A file that ends right after an fcTL, or inside one, ends the check there:
// one finding, not one more for the frame it would have begun.
TEST(LumvexAnimation, AFileCutAfterAnFctlHasOneFinding)
{
    ScratchDirectory scratch;
    const std::vector<std::string> base = chunks_of(write_animation(base_animation()));
    // Counted from 0. Cutting after fcTL 0 leaves a file with no IDAT at all, and cutting after 1
    // leaves fewer fcTL chunks than acTL gives; neither may add a finding.
    for (std::size_t frame : {0, 1, 2}) {
        std::size_t control = where(base, "fcTL").at(frame);
        std::string whole = PNG_SIGNATURE_BYTES;
        for (std::size_t i = 0; i <= control; ++i)
            whole += base[i];
        SCOPED_TRACE("cut after fcTL " + std::to_string(frame));
        Checked after = check_file(scratch, whole);
        EXPECT_EQ(after.findings, std::vector<std::string>{"File ends before IEND\n"});
        // The 5 bytes removed are the CRC and the last byte of data, so the file ends within the
        // chunk's data.
        Checked inside = check_file(scratch, whole.substr(0, whole.size() - 5));
        EXPECT_EQ(inside.findings, std::vector<std::string>{"File ends inside chunk fcTL\n"});
    }
}

// An indexed animation whose palette has 4 entries: every frame's pixels
// are held to it, the default image's and those of the fdAT frames alike.
TEST(LumvexAnimation, EveryFramesPixelsAreHeldToThePalette)
{
    ScratchDirectory scratch;
    AnimationLayout layout = base_animation();
    layout.canvas.color_type = 3;
    std::vector<std::string> chunks = chunks_of(write_animation(layout));
    for (std::string& c : chunks) {
        // 12 bytes make 4 entries of 3 bytes. The pixels already in the file were not made for
        // this small palette, so the data of all three frames is replaced below.
        if (type_of(c) == "PLTE")
            c = chunk("PLTE", random_bytes(12, 3));
    }
    // One filter byte, then one byte a pixel. Index 3 is the highest that 4 entries allow, so the
    // clean file also tests the limit from below.
    auto rows = [](std::uint32_t width, std::uint32_t height) {
        std::string raw;
        for (std::uint32_t y = 0; y < height; ++y)
            raw += '\0' + std::string(width, '\3');
        return raw;
    };
    const std::size_t first_idat = where(chunks, "IDAT").at(0);
    std::vector<std::string> sound;
    // However many IDAT chunks there were, one takes the place of the first and the rest are left
    // out, which keeps the image data before the fdAT frames.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (type_of(chunks[i]) != "IDAT")
            sound.push_back(chunks[i]);
        else if (i == first_idat)
            sound.push_back(chunk("IDAT", compressed(rows(16, 16))));
    }
    sound = with_frame_stream(sound, 2, compressed(rows(8, 8)));
    sound = with_frame_stream(sound, 3, compressed(rows(16, 16)));
    EXPECT_TRUE(check_file(scratch, png_of(sound)).findings.empty());

    std::string beyond = rows(8, 8);
    // Rows are 9 bytes long here, so 3 * 9 is the filter byte of the fourth row and 5 more is its
    // fifth pixel. Index 4 is the first one past the palette.
    beyond[3 * 9 + 5] = '\4';
    Checked checked = check_file(scratch, png_of(with_frame_stream(sound, 2, compressed(beyond))));
    EXPECT_EQ(checked.findings, std::vector<std::string>{
                                    "Image data error in frame 2: palette index 4 in row 4 of 8 is "
                                    "not below 4 palette entries\n"});
    std::string in_default = rows(16, 16);
    // Offset 7 is a pixel in the first row. 0x80 is 128 as an index but negative as a signed char,
    // so a comparison on signed bytes would let it pass.
    in_default[7] = '\x80';
    std::vector<std::string> changed = sound;
    // The sound file has a single IDAT, so this replaces all of the default image's data. The
    // finding for it names no frame number, unlike those for fdAT frames.
    changed[where(changed, "IDAT").at(0)] = chunk("IDAT", compressed(in_default));
    checked = check_file(scratch, png_of(changed));
    EXPECT_EQ(checked.findings,
              std::vector<std::string>{"Image data error: palette index 128 in row 1 of 16 is not "
                                       "below 4 palette entries\n"});
}

// Pillow's Python, where one has it: Debian's first, then the one on the PATH.
std::string python_with_pillow()
{
    // Each candidate is tried by importing PIL, so a Python that lacks Pillow is passed over and
    // the next one gets its turn. An empty result means none will do.
    for (const std::string& python : {std::string("/usr/bin/python3"), std::string("python3")}) {
        if (run_program({python, "-c", "import PIL"}).status == 0)
            return python;
    }
    return "";
}

// Animations Pillow writes, in each mode it writes them, with the default
// image in the animation and apart. Pillow cuts each frame to the rectangle
// that changed, and in modes with alpha uses every dispose and blend op.
const char* const PILLOW_WRITER = R"(
import random, sys
from PIL import Image
random.seed(19)
folder = sys.argv[1]
def frames(mode):
    image = Image.new("RGB", (40, 28))
    image.putdata([(random.randrange(256), random.randrange(256), random.randrange(256))
                   for _ in range(40 * 28)])
    out = []
    for i in range(4):
        image = image.copy()
        x, y = random.randrange(30), random.randrange(20)
        for dx in range(1 + i * 3):
            for dy in range(1 + i * 2):
                image.putpixel((x + dx % 10, y + dy % 8), (random.randrange(256), 0, 99))
        frame = image.quantize(256) if mode == "P" else image.convert(mode)
        out.append(frame)
    return out
for mode in ("RGB", "RGBA", "LA", "L", "P", "1", "I;16"):
    for default in (True, False):
        images = frames("I" if mode == "I;16" else mode)
        if mode == "I;16":
            images = [image.convert("I;16") for image in images]
        options = {}
        if "A" in mode or mode == "RGB":
            options = dict(disposal=[0, 1, 2, 0], blend=[0, 1, 0, 1])
        name = "%s/%s-%d.png" % (folder, mode.replace(";", ""), default)
        images[0].save(name, save_all=True, append_images=images[1:], default_image=default,
                       duration=40, **options)
        print(name)
)";

// Pillow reading every frame: "ok", or what it says of the first it cannot.
const char* const PILLOW_READER = R"(
import sys
from PIL import Image
try:
    image = Image.open(sys.argv[1])
    for frame in range(image.n_frames):
        image.seek(frame)
        image.load()
    print("ok")
except Exception as error:
    print("refused:", error)
)";

TEST(LumvexAnimation, PillowsAnimationsAreCleanAndADamagedFrameIsFound)
{
    const std::string python = python_with_pillow();
    if (python.empty())
        GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    ScratchDirectory scratch;
    // With -c, the first argument after the script is sys.argv[1], here the folder to write in.
    // The script prints the path of each file it saved, and the test takes its list from that
    // output.
    ProcessResult written = run_program({python, "-c", PILLOW_WRITER, scratch.path().string()});
    ASSERT_EQ(written.status, 0) << written.errors;
    std::vector<std::string> names = lines_of(written.output);
    // Seven modes, each with the default image in and apart, make 14 files. Without this check a
    // script that wrote fewer would leave cases untested with no failure.
    ASSERT_EQ(names.size(), 14U);
    for (std::string name : names) {
        // The lines keep their newline, which is no part of the path. The loop variable is a copy
        // so that it can be changed.
        name.pop_back();
        SCOPED_TRACE(name);
        const std::string png = read_file(name);
        // Pillow has to read every frame itself first, which shows that the file is whole before
        // the program's verdict on it is tested.
        ASSERT_EQ(run_program({python, "-c", PILLOW_READER, name}).output, "ok\n");
        Checked checked = check_file(scratch, png);
        EXPECT_EQ(checked.findings, std::vector<std::string>{});
        EXPECT_EQ(checked.status, 0);

        // The second frame's data damaged in its middle, its CRC made right.
        std::vector<std::string> chunks;
        for (const ParsedChunk& parsed : parse_chunks(png))
            chunks.push_back(chunk(parsed.type, parsed.data));
        // The second fcTL is used because the first may belong to the default image, whose data is
        // in IDAT. From the second on the data is in fdAT, and the check below stops the test if
        // it is not.
        std::size_t damaged = where(chunks, "fcTL").at(1) + 1;
        ASSERT_EQ(type_of(chunks[damaged]), "fdAT");
        std::string data = data_of(chunks[damaged]);
        // The first 4 bytes are the sequence number and must stay right, so the middle is taken of
        // what follows: with 104 bytes of data, 4 + 50 = 54. The XOR with a nonzero value is sure
        // to change the byte.
        data[4 + (data.size() - 4) / 2] ^= 0x5A;
        chunks[damaged] = chunk("fdAT", data);
        // (Pillow may take it: it stops inflating once it has the frame's
        // rows, so a fault that only the Adler-32 shows passes there.)
        checked = check_file(scratch, png_of(chunks));
        // Found in that frame's data, once or (a bad filter type too) twice.
        ASSERT_FALSE(checked.findings.empty());
        EXPECT_LE(checked.findings.size(), 2U);
        // The exact message depends on what the changed byte does to the stream, so just the start
        // is compared. It must name frame 2, and a finding about a CRC or the sequence would fail
        // here.
        for (const std::string& finding : checked.findings)
            EXPECT_TRUE(finding.starts_with("Image data error in frame 2: ")) << finding;
        EXPECT_EQ(checked.status, 1);
    }
}

}  // namespace
