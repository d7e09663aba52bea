// kavrel as a user meets it: its texts, and what it makes of a file, chunk by
// chunk, for real images written and decoded by libpng and for animations
// read by Pillow.
#include "tests/kavrel_fixture.h"
#include "tests/kavrel_runs.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------

TEST(KavrelTexts, FlagsAndHintPrintTheirTextsAndTouchNothing)
{
    // Compared as a whole with standard output, so any change to the help text, its closing blank
    // line included, must be made here as well.
    const std::string usage =
        "Velarin v 1.0. by Quennorth. Usage:kavrel [-options] filename\n"
        "to scramble or unscramble the 'filename' file\n"
        "(per criptare o decriptare il file 'filename')\n"
        "-h or --help    Display this page\n"
        "-v or --version Display version number\n"
        "-l or --license Display software license\n"
        "-f or --force   Restore even if the image data does not fit the key\n"
        "-s or --scramble Scramble only: a scrambled file is left as it is\n"
        "-r or --restore Restore only: a file not scrambled is left as it is\n"
        "\n";
    const std::string hint = "Velarin v 1.0. Type kavrel --help for instructions.\n";
    // Rows that leave out the status expect 0. Letters after a single dash are read one by one:
    // -f.png gives f, which is known, then a dot, p, n and g, which get one line each on standard
    // error. A name after two dashes is reported whole. An unknown flag sets the status to 255
    // even where -h still prints the usage.
    const struct {
        std::vector<std::string> arguments;
        std::string output;
        std::string errors;
        int status = 0;
    } cases[] = {
        {{}, hint, ""},
        {{"-h"}, usage, ""},
        {{"--help", "pic.png"}, usage, ""},
        {{"-v"}, "Velarin v 1.0\n", ""},
        {{"--version"}, "Velarin v 1.0\n", ""},
        {{"-l"}, "", ""},
        {{"pic.png", "--license"}, "", ""},
        {{"-f"}, hint, ""},
        {{"--force", "-h"}, usage, ""},
        {{"-s"}, hint, ""},
        {{"--restore", "--scramble", "-v"}, "Velarin v 1.0\n", ""},
        // An unknown flag may have meant another direction, or a name beginning
        // with "-" (here -f.png) been taken for flags: no file is touched.
        {{"-x"}, "", "Flag unknown: -x\n", 255},
        {{"-R", "pic.png"}, "", "Flag unknown: -R\n", 255},
        {{"--scrable", "pic.png"}, "", "Flag unknown: --scrable\n", 255},
        {{"-r", "-f.png", "pic.png"},
         "",
         "Flag unknown: -.\nFlag unknown: -p\nFlag unknown: -n\nFlag unknown: -g\n",
         255},
        {{"-x", "-h"}, usage, "Flag unknown: -x\n", 255},
        {{"--"}, hint, ""},
    };
    // One folder and one picture serve every row, since none may change them. A row that did would
    // also make the rows after it fail.
    ScratchDirectory scratch;
    const std::string image = write_png({});
    write_file(scratch / "pic.png", image);
    for (const auto& c : cases) {
        ProcessResult result = run_kavrel(c.arguments, scratch.path());
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.arguments);
        EXPECT_EQ(result.output, c.output) << testing::PrintToString(c.arguments);
        EXPECT_EQ(result.errors, c.errors) << testing::PrintToString(c.arguments);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
    }
    // The key is looked at only when there is a file to scramble.
    ProcessResult result = run_kavrel({}, scratch.path(), {"KAVREL_KEY=bad"});
    // The value is not a usable key, yet the run succeeds with the plain hint, because no file was
    // named.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, hint);
}

TEST(KavrelTexts, UnwritableStandardOutputFails)
{
    // On Linux /dev/full can be opened, but writes to it fail for lack of space. Output is usually
    // buffered, so the error may show only when it is flushed; a program that did not check that
    // would still end with 0.
    ProcessOptions options;
    options.output_path = "/dev/full";
    EXPECT_EQ(run_program({KAVREL, "-v"}, options).status, 255);
}

// ---------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::string input;     // after the signature
    std::string expected;  // after the signature
    // Left empty, the row checks only the bytes of the file and not what was printed.
    std::string progress;  // the lines after "Reading file"
};

// Each row is scrambled once with the built-in key and the whole file compared. The expected bytes
// are put together from chunks by hand, so a wrong marker, length, CRC or key position shows up on
// its own row. Restoring is left to the tests further down.
TEST(KavrelChunks, EdgeCasesComeOutByteForByte)
{
    // Five bytes are one more than the key has, so the last one takes key byte 0 again. The three
    // bytes of the next chunk must then start at key byte 0, not go on from byte 1.
    const std::string five = "\x01\x02\x03\x04\x05";
    const std::string three = "\x10\x20\x30";
    // 200003 is 4 times 50000 plus 3, so the data ends in the middle of a round of the key. A key
    // position lost between two blocks would change the bytes after it.
    const std::string big = random_bytes(200003, 7);
    // A whole chunk of 16 bytes: 4 length, 4 type, 4 data, 4 CRC. The row that cuts 2 bytes off it
    // ends halfway through the CRC, and the output must stop there too, with the first half of the
    // new CRC.
    const std::string idat_abcd = chunk("IDAT", "abcd");
    // The length promises 2147483648 bytes but only three follow, and no CRC. As a signed 32-bit
    // number it prints as -2147483648. The three bytes must still be combined with the key, and no
    // CRC may be added after them.
    const std::string cut_length_idat = be32(0x80000000u) + "IDAT" + "abc";
    // Image data that is no zlib stream, as in most of these, gets the marker
    // that says so; a file without image data keeps "mac?".
    const std::string unchecked = unchecked_marker();
    // Nine bytes: a sequence number of 1, which stays readable, then five bytes that take the key.
    // The explicit size is needed because the text begins with zero bytes. Cutting the chunk at 14
    // leaves the 8 bytes of length and type, the sequence number and 2 data bytes; cutting it at
    // 10 leaves half a sequence number.
    const std::string frame = std::string("\0\0\0\1", 4) + five;
    const std::string frames = frames_marker();
    const std::string sequence_only("\0\0\0\7", 4);
    // The odd lengths printed for files that are cut off come out as if each missing length byte
    // counted as -1. With all four missing that is -(16777216 + 65536 + 256 + 1) = -16843009; with
    // two zero bytes read and two missing it is -(256 + 1) = -257. The marker at the second place
    // is dropped with exactly 4 bytes of data and 4 of CRC after its type, whatever its length
    // field says.
    const StreamCase cases[] = {
        {"IEND first: no marker", IEND, IEND, "Chunk: IEND Lenght: 0\n"},
        {"IEND second: the marker goes in front of it", IHDR + IEND, IHDR + MARKER + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: IEND Lenght: 0\n"},
        {"marker at the second place with other data is dropped",
         IHDR + chunk("KvRL", "abcd") + IEND, IHDR + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: KvRL Lenght: 4\nChunk: IEND Lenght: 0\n"},
        {"marker with a length field of 100: exactly 8 bytes dropped",
         IHDR + chunk_with(100, "KvRL", "mac?", 0) + IEND, IHDR + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: KvRL Lenght: 100\nChunk: IEND Lenght: 0\n"},
        {"marker with a length field of 0: exactly 8 bytes dropped",
         IHDR + chunk_with(0, "KvRL", "mac?", 0) + IEND, IHDR + IEND, ""},
        {"marker as the first chunk is copied", MARKER + IHDR + IEND, MARKER + MARKER + IHDR + IEND,
         ""},
        {"marker as the third chunk is copied", IHDR + TEXT + MARKER + IEND,
         IHDR + MARKER + TEXT + MARKER + IEND, ""},
        {"types compare case-sensitively",
         IHDR + chunk("kvrl", "mac?") + chunk("iDAT", "abc") + IEND,
         IHDR + MARKER + chunk("kvrl", "mac?") + chunk("iDAT", "abc") + IEND, ""},
        {"IDAT of length 0 gets the CRC of its type alone",
         IHDR + chunk_with(0, "IDAT", "", 0x12345678) + IEND,
         IHDR + MARKER + be32(0) + "IDAT" + be32(0x35AF061E) + IEND, ""},
        {"IDAT of length 5 uses key bytes 0 1 2 3 0, the next starts at 0",
         IHDR + chunk("IDAT", five) + chunk("IDAT", three) + IEND,
         IHDR + unchecked + scrambled_idat(five) + scrambled_idat(three) + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: 5\nChunk: IDAT Lenght: 3\n"
         "Chunk: IEND Lenght: 0\n"},
        {"a wrong stored IDAT CRC comes out right", IHDR + chunk_with(4, "IDAT", "abcd", 0) + IEND,
         IHDR + unchecked + scrambled_idat("abcd") + IEND, ""},
        {"IDAT longer than one block", IHDR + chunk("IDAT", big) + IEND,
         IHDR + unchecked + scrambled_idat(big) + IEND, ""},
        {"other chunks pass unchanged, wrong CRC included",
         IHDR + chunk_with(3, "tEXt", "a=b", 0xDEADBEEF) + TEXT + IEND,
         IHDR + MARKER + chunk_with(3, "tEXt", "a=b", 0xDEADBEEF) + TEXT + IEND, ""},
        {"bytes after IEND are dropped", IHDR + IEND + "trailing junk", IHDR + MARKER + IEND, ""},
        {"a length with its top bit set prints negative; the data ends with the input",
         IHDR + cut_length_idat,
         IHDR + unchecked + be32(0x80000000u) + "IDAT" + with_key("abc", DEFAULT_KEY),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: -2147483648\n"},
        {"type bytes that could drive a terminal are escaped", IHDR + chunk("\x1b[2J", "") + IEND,
         IHDR + MARKER + chunk("\x1b[2J", "") + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: \\x1B[2J Lenght: 0\nChunk: IEND Lenght: 0\n"},
        // Cut off: exactly the bytes the input held, and nothing for a chunk without any.
        {"ends at a chunk boundary before IEND", IHDR + idat_abcd,
         IHDR + unchecked + scrambled_idat("abcd"),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: 4\nChunk:  Lenght: -16843009\n"},
        {"ends after the first chunk: no marker", IHDR, IHDR,
         "Chunk: IHDR Lenght: 13\nChunk:  Lenght: -16843009\n"},
        {"ends inside an IDAT CRC", IHDR + idat_abcd.substr(0, idat_abcd.size() - 2),
         IHDR + unchecked + scrambled_idat("abcd").substr(0, idat_abcd.size() - 2), ""},
        {"ends inside the length of the second chunk", IHDR + be32(13).substr(0, 2),
         IHDR + MARKER + be32(13).substr(0, 2), "Chunk: IHDR Lenght: 13\nChunk:  Lenght: -257\n"},
        {"ends inside the type of the second chunk", IHDR + be32(5) + "ID",
         IHDR + MARKER + be32(5) + "ID", "Chunk: IHDR Lenght: 13\nChunk: ID Lenght: 5\n"},
        {"ends inside a marker at the second place", IHDR + MARKER.substr(0, 11), IHDR, ""},
        // Frames: fdAT data after its sequence number takes the key afresh in
        // every chunk, under a fresh CRC, and the marker says so.
        {"fdAT after the first chunk is combined after its sequence number",
         IHDR + chunk_with(9, "fdAT", frame, 0) + chunk("fdAT", frame) + IEND,
         IHDR + frames + scrambled_fdat(frame) + scrambled_fdat(frame) + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: fdAT Lenght: 9\nChunk: fdAT Lenght: 9\n"
         "Chunk: IEND Lenght: 0\n"},
        {"fdAT of 4 bytes or fewer keeps its data and gets a fresh CRC",
         IHDR + chunk_with(4, "fdAT", sequence_only, 0) + chunk_with(2, "fdAT", "ab", 0) + IEND,
         IHDR + frames + chunk("fdAT", sequence_only) + chunk("fdAT", "ab") + IEND, ""},
        {"fdAT beside image data that is no zlib stream",
         IHDR + chunk("IDAT", "abcd") + chunk("fdAT", frame) + IEND,
         IHDR + unchecked_frames_marker() + scrambled_idat("abcd") + scrambled_fdat(frame) + IEND,
         ""},
        {"fdAT as the first chunk is copied, the marker stays \"mac?\"",
         chunk_with(9, "fdAT", frame, 0) + IHDR + IEND,
         chunk_with(9, "fdAT", frame, 0) + MARKER + IHDR + IEND, ""},
        {"fdAT types compare case-sensitively", IHDR + chunk("fDAT", frame) + IEND,
         IHDR + MARKER + chunk("fDAT", frame) + IEND, ""},
        {"ends inside fdAT data", IHDR + chunk("fdAT", frame).substr(0, 14),
         IHDR + frames + scrambled_fdat(frame).substr(0, 14), ""},
        {"ends inside an fdAT sequence number", IHDR + chunk("fdAT", frame).substr(0, 10),
         IHDR + frames + chunk("fdAT", frame).substr(0, 10), ""},
    };
    ScratchDirectory scratch;
    for (const StreamCase& c : cases) {
        // The rows leave the signature out, and the same file name is written afresh for each, so
        // nothing carries over from one row to the next.
        write_file(scratch / "x.png", PNG_SIGNATURE_BYTES + c.input);
        ProcessResult result = run_kavrel({"x.png"}, scratch.path());
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), PNG_SIGNATURE_BYTES + c.expected))
            << c.name;
        if (!c.progress.empty()) {
            EXPECT_EQ(result.output, "Reading file x.png\n" + c.progress) << c.name;
        }
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"x.png"}) << c.name;
    }
}

// ---------------------------------------------------------------------------

TEST(KavrelImages, ScrambledImagesAreRefusedAndComeBackWhole)
{
    // The rows cover the five PNG color types, bit depths of 1, 8 and 16 and one interlaced image.
    // The small IDAT sizes spread the image data over several chunks.
    const ImageSpec specs[] = {
        {.width = 40, .height = 30, .color_type = 0, .idat_size = 512},
        {.width = 33, .height = 17, .color_type = 2, .idat_size = 256, .with_text = true},
        {.width = 20, .height = 20, .bit_depth = 16, .color_type = 6, .idat_size = 1024},
        {.width = 50, .height = 10, .color_type = 3, .idat_size = 300, .with_text = true},
        {.width = 24, .height = 24, .color_type = 4, .interlace = 1, .idat_size = 400},
        {.width = 64, .height = 64, .bit_depth = 1, .color_type = 0, .idat_size = 100},
    };
    ScratchDirectory scratch;
    for (const ImageSpec& wanted : specs) {
        SCOPED_TRACE("color type " + std::to_string(wanted.color_type) + ", " +
                     std::to_string(wanted.width) + "x" + std::to_string(wanted.height));
        const std::string original = write_png(wanted);
        // The original must decode first, otherwise the refusal of the scrambled file below would
        // prove nothing, and there would be no pixels to compare at the end.
        const DecodedPng pixels = decode_png(original);
        ASSERT_TRUE(pixels.ok) << pixels.error;
        const std::vector<ParsedChunk> chunks = parse_chunks(original);
        auto idat_count = std::count_if(chunks.begin(), chunks.end(),
                                        [](const ParsedChunk& c) { return c.type == "IDAT"; });
        // With a single IDAT, a key that ran on from one chunk into the next would go unnoticed.
        ASSERT_GE(idat_count, 2);
        write_file(scratch / "pic.png", original);

        ProcessResult first = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(first.status, 0);
        // The progress lists the chunks that were read, so the marker just added is not among
        // them. It shows up in the output of the second run, whose expected lines are made from
        // the scrambled file.
        EXPECT_EQ(first.output, "Reading file pic.png\n" + progress_of(original));
        const std::string scrambled = read_file(scratch / "pic.png");
        DecodedPng refused = decode_png(scrambled);
        // The capital K makes the chunk type critical by the rules of PNG, and a decoder that does
        // not know a critical chunk must stop there. An ancillary type would be skipped, and the
        // reader would go on to the image data.
        EXPECT_FALSE(refused.ok);
        // libpng names the chunk it cannot handle.
        EXPECT_NE(refused.error.find("KvRL"), std::string::npos) << refused.error;
        EXPECT_NE(refused.error.find("critical chunk"), std::string::npos) << refused.error;
        EXPECT_EQ(scrambled.substr(33, 16), MARKER);
        const std::vector<ParsedChunk> out = parse_chunks(scrambled);
        ASSERT_EQ(out.size(), chunks.size() + 1);
        EXPECT_EQ(out[1].type, "KvRL");
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const ParsedChunk& before = chunks[i];
            // The marker takes index 1 of the output, so the first chunk keeps its place and the
            // others move up by one: input chunk 1 is compared with output chunk 2, chunk 3 with
            // chunk 4.
            const ParsedChunk& after = out[i == 0 ? 0 : i + 1];
            EXPECT_EQ(after.type, before.type);
            EXPECT_EQ(after.length, before.length);
            EXPECT_TRUE(after.crc_ok) << after.type;
            if (before.type == "IDAT") {
                // The expected data is computed chunk by chunk, so the key starts afresh in each.
                // Combining changes the bytes but not their number, which is why the lengths above
                // stay equal.
                EXPECT_EQ(after.data, with_key(before.data, DEFAULT_KEY));
            } else {
                EXPECT_EQ(after.data, before.data) << before.type;
                // Chunks other than IDAT must keep their stored CRC as it was read, not merely
                // have a correct one.
                EXPECT_EQ(after.stored_crc, before.stored_crc) << before.type;
            }
        }

        ProcessResult second = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.output, "Reading file pic.png\n" + progress_of(scrambled));
        const std::string restored = read_file(scratch / "pic.png");
        EXPECT_TRUE(same_bytes(restored, original));
        DecodedPng decoded = decode_png(restored);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.pixels, pixels.pixels);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// Cuts the file at each possible length, from empty to whole, and expects two runs to give back
// exactly the cut bytes. That takes in ends inside the signature, a length, a type, image data and
// a CRC.
TEST(KavrelImages, EveryTruncationIsRestoredByteForByte)
{
    const std::string original =
        write_png({.width = 8, .height = 8, .color_type = 0, .idat_size = 48, .with_text = true});
    // Computed once for the whole image. What a cut file becomes must be the beginning of this, so
    // no output byte may depend on input that comes after it, and image data cut short must still
    // get the same marker.
    const std::string scrambled_whole = scrambled_form(original);
    // Each length costs two runs of the program, so the size of the image bounds the time: under
    // 400 bytes means at most 800 runs.
    ASSERT_LT(original.size(), 400u);
    ScratchDirectory scratch;
    for (std::size_t cut = 0; cut <= original.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string truncated = original.substr(0, cut);
        write_file(scratch / "cut.png", truncated);
        ProcessResult first = run_kavrel({"cut.png"}, scratch.path());
        const std::string once = read_file(scratch / "cut.png");
        // With fewer than 8 bytes the signature is incomplete, so both runs must refuse the file
        // and leave it alone.
        if (cut < 8) {
            EXPECT_EQ(first.status, 255);
            EXPECT_TRUE(same_bytes(once, truncated));
        } else {
            // The marker comes with the first byte of the second chunk.
            EXPECT_EQ(first.status, 0);
            // The signature and IHDR end at 33. A cut at 33 expects 33 bytes and no marker; a cut
            // at 34 expects 50, the 33 bytes, the 16 of the marker and the one byte of the second
            // chunk.
            const std::size_t marker = cut > 33 ? MARKER.size() : 0;
            EXPECT_TRUE(same_bytes(once, scrambled_whole.substr(0, cut + marker)));
        }
        ProcessResult second = run_kavrel({"cut.png"}, scratch.path());
        EXPECT_EQ(second.status, cut < 8 ? 255 : 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "cut.png"), truncated));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"cut.png"});
        if (HasFailure())
            break;  // one cut that fails tells enough
    }
}

// ---------------------------------------------------------------------------
// Animations: every frame's data is hidden, not the default image's alone.

// Whether libpng shows any frame of `animation`, each taken as a still image.
std::size_t frames_libpng_shows(const std::string& animation)
{
    // Counts the frames that decode. The caller wants all of them before scrambling and 0 after,
    // so one frame left readable is enough to fail.
    std::size_t shown = 0;
    for (const std::string& frame : frames_as_images(animation))
        shown += decode_png(frame).ok ? 1 : 0;
    return shown;
}

TEST(KavrelFrames, EveryFrameIsHiddenAndComesBackWhole)
{
    // A frame is given as width, height and then its offset in the canvas. The one-pixel frame at
    // 39, 29 lies in the last corner of the 40 by 30 canvas, and the 16 by 16 frame at 17, 5 ends
    // exactly at the edges of 33 by 21.
    const struct {
        const char* name;
        AnimationLayout wanted;
    } cases[] = {
        {"rgb, the default image is frame 0, sub-rectangles, frames in several fdAT",
         {.canvas = {.width = 40, .height = 30, .smooth = true},
          .frames = {{40, 30}, {20, 10, 5, 7}, {1, 1, 39, 29}},
          .fdat_size = 50}},
        {"indexed, a default image of its own, an fdAT of its sequence number alone",
         {.canvas = {.width = 30, .height = 20, .bit_depth = 4, .color_type = 3, .smooth = true},
          .frames = {{30, 20}, {12, 9, 3, 2}},
          .default_image_is_frame = false,
          .fdat_size = 40,
          .empty_fdat = true}},
        {"16-bit gray+alpha, interlaced",
         {.canvas = {.width = 17, .height = 13, .bit_depth = 16, .color_type = 4, .interlace = 1},
          .frames = {{17, 13}, {9, 5, 8, 8}}}},
        {"rgb+alpha, interlaced, noise stored as it is",
         {.canvas = {.width = 33, .height = 21, .color_type = 6, .interlace = 1, .idat_size = 700},
          .frames = {{33, 21}, {33, 21}, {16, 16, 17, 5}},
          .fdat_size = 300}},
    };
    // The first key differs from the right one in its first byte, the second in the lowest bit of
    // its last byte, the third in its last two bytes and the fourth in all of them. The second and
    // third leave the first two bytes of image data right, so looking at those alone would not
    // tell them from the right key.
    const std::string wrong_keys[] = {"0023abcd", "0123abcc", "012389ef", "a73c5ed1"};
    // The same four bytes that KAVREL_KEY=0123abcd gives in hexadecimal; the expected file is
    // built with them.
    const Key key = {0x01, 0x23, 0xAB, 0xCD};
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = write_animation(c.wanted);
        // Shows that the frames are readable to begin with, so that the 0 after scrambling means
        // they were hidden.
        ASSERT_EQ(frames_libpng_shows(original), c.wanted.frames.size());
        write_file(scratch / "a.png", original);
        ProcessResult first = run_kavrel({"a.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.output, "Reading file a.png\n" + progress_of(original));
        const std::string scrambled = read_file(scratch / "a.png");
        EXPECT_TRUE(same_bytes(scrambled, scrambled_form(original, frames_marker(key), key)));
        EXPECT_EQ(frames_libpng_shows(scrambled), 0u);

        for (const std::string& wrong : wrong_keys) {
            SCOPED_TRACE("restored with " + wrong);
            ProcessResult refused = run_kavrel({"a.png"}, scratch.path(), {"KAVREL_KEY=" + wrong});
            EXPECT_EQ(refused.status, 255);
            // The refusal follows the progress lines of the whole file. The file must be unchanged
            // after each wrong key, since the next one and finally the right one are tried on the
            // same scrambled file.
            EXPECT_EQ(refused.output,
                      "Reading file a.png\n" + progress_of(scrambled) + KEY_VALUE_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), scrambled));
        }
        ProcessResult restored = run_kavrel({"a.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(restored.status, 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), original));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"a.png"});
    }

    // A file with a second name is rewritten in place from the temporary
    // file: the marker written over in it is what both names then hold.
    const std::string animation = write_animation(cases[1].wanted);
    write_file(scratch / "a.png", animation);
    fs::create_hard_link(scratch / "a.png", scratch / "b.png");
    ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(
        same_bytes(read_file(scratch / "b.png"), scrambled_form(animation, frames_marker())));
    EXPECT_EQ(fs::hard_link_count(scratch / "a.png"), 2u);
    ASSERT_EQ(run_kavrel({"b.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), animation));
    // With its second name gone the file has a single link again, so the damaged animation below
    // is replaced by rename and not rewritten in place.
    fs::remove(scratch / "b.png");

    // An animation whose image data was damaged before it was scrambled: the
    // right key restores it all the same, frames included.
    std::string damaged = write_animation(cases[0].wanted);
    // The low half of the first byte of a zlib stream names the method, 8 for deflate. Flipping
    // the lowest bit makes it 9, so the data no longer starts like a zlib stream.
    damaged = with_damaged_image_data(damaged, [](std::string& data) { data[0] ^= 0x01; });
    write_file(scratch / "a.png", damaged);
    ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
    const std::string scrambled = read_file(scratch / "a.png");
    EXPECT_TRUE(same_bytes(scrambled, scrambled_form(damaged, unchecked_frames_marker())));
    // Damaged image data cannot show whether a key fits, yet another key is still refused here,
    // and the built-in key restores the file in the next step without -f.
    EXPECT_EQ(run_kavrel({"a.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 255);
    EXPECT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), damaged));
}

// The marker of another form is written over the first one in the temporary
// file once the pass is over. A disk that fails that write leaves the file as
// it was: a file replaced with the first marker would refuse its right key.
TEST(KavrelFrames, FailedMarkerWriteLeavesTheFileAsItWas)
{
    // strace makes each pwrite64 call fail with EIO and lets other calls through. The pass itself
    // must not write with pwrite64, or the still image, which is expected to succeed, would fail
    // as well.
    const std::vector<std::string> failing = under_strace("pwrite64:error=EIO");
    if (failing.empty())
        GTEST_SKIP() << "strace is missing or may not trace here";
    const std::string animation = write_animation(
        {.canvas = {.width = 12, .height = 8, .smooth = true}, .frames = {{12, 8}, {4, 4, 2, 2}}});
    const std::string still = write_png({.width = 12, .height = 8, .smooth = true});
    // The patched flag tells whether the marker has to change after the pass, and so whether the
    // failing call is reached at all.
    const struct {
        const char* name;
        std::string image;
        bool patched;
    } cases[] = {
        {"an animation", animation, true},
        {"image data that is no zlib stream",
         PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", "abcd") + IEND, true},
        // "mac?" stays: nothing is written over it, so nothing can fail.
        {"a still image whose data starts well", still, false},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(scratch / "x.png", c.image);
        // strace has to stand in front of the program, which run_kavrel has no place for, so the
        // command is put together here and KAVREL_KEY is removed by hand.
        std::vector<std::string> command = failing;
        command.insert(command.end(), {KAVREL, "x.png"});
        ProcessOptions options;
        options.working_directory = scratch.path();
        options.unset_environment = {"KAVREL_KEY"};
        ProcessResult result = run_program(command, options);
        if (c.patched) {
            EXPECT_EQ(result.status, 255);
            // The error comes after the progress line of the last chunk, which shows that the pass
            // was complete and only the write after it failed.
            EXPECT_EQ(result.output,
                      "Reading file x.png\n" + progress_of(c.image) + "Temp File writing Error!\n");
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), c.image));
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), scrambled_form(c.image)));
        }
        // Holds for the failed runs as well: the temporary file must be removed, not only left
        // unused.
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"x.png"});
    }
}

const std::string PYTHON = "/usr/bin/python3";

// Pillow's view of a file: one line per frame it reaches, "<index> ok <hash
// of its pixels>" or "<index> error".
std::string pillow_frames(const fs::path& file)
{
    // The exit status is not looked at. A script that broke down and printed nothing would give an
    // empty text, so callers must check the lines they expect.
    return run_program({PYTHON, PILLOW_ANIMATION_SCRIPT, "frames", file.string()}).output;
}

// Five pixel modes, each with and without a default image of its own, make ten animations, written
// and read by Pillow. This is a second reader beside libpng, and one that goes through the frames
// itself.
TEST(KavrelFrames, PillowShowsNoFrameOfAScrambledAnimation)
{
    if (run_program({PYTHON, "-c", "import PIL"}).status != 0)
        GTEST_SKIP() << PYTHON << " cannot import PIL: python3-pil is not installed";
    ScratchDirectory scratch;
    for (const char* mode : {"RGBA", "RGB", "P", "L", "LA"}) {
        for (const char* default_image : {"0", "1"}) {
            SCOPED_TRACE(std::string(mode) + (default_image[0] == '1' ? ", a default image" : ""));
            const fs::path file = scratch / "a.png";
            ASSERT_EQ(run_program({PYTHON, PILLOW_ANIMATION_SCRIPT, "write", file.string(), mode,
                                   default_image})
                          .status,
                      0);
            const std::string original = read_file(file);
            const std::string frames = pillow_frames(file);
            // Four lines mean that Pillow reached four frames of the original. This has to be
            // settled first, because the search for " ok " further down would also find nothing in
            // an empty output.
            ASSERT_EQ(std::count(frames.begin(), frames.end(), '\n'), 4) << frames;
            ASSERT_EQ(frames.find("error"), std::string::npos) << frames;

            ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
            const std::string hidden = pillow_frames(file);
            // Only the absence of a readable frame is asked for. Pillow may report errors or stop
            // before it reaches any frame.
            EXPECT_EQ(hidden.find(" ok "), std::string::npos) << hidden;
            EXPECT_EQ(read_file(file).substr(33, 16), frames_marker());

            ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
            EXPECT_TRUE(same_bytes(read_file(file), original));
            // The lines hold a hash of each frame's pixels, so equal text means that Pillow sees
            // the same frames in the same order as before.
            EXPECT_EQ(pillow_frames(file), frames);
        }
    }
}

}  // namespace
