// lumvex as a user meets it: the built program on real files, pipes and
// special files, checked against libpng and an independent chunk parser.
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs lumvex as a separate process and compares its output, error output and exit status with
// exact expected text. Each test puts its input in a fresh scratch directory and makes that the
// working directory, so that reports show short relative names. Expected text comes either from
// reading a generated image a second way or from constants that describe hand-built chunk streams.
// Those constants are built from one another, top to bottom, so their order matters. Runs go
// through the lumvex() helper, except in the FIFO test, where timeout has to be the program
// started.
const std::string LUMVEX = LUMVEX_PROGRAM;

// Compared byte for byte with what -h prints, so any change to the program's help text has to be
// made here too.
const char* const USAGE =
    "Lumetra v 1.0 by Quennorth. Usage:\n"
    "lumvex [-options] [filename]\n"
    "-h or --help    Display this page\n"
    "-v or --version Display version number\n"
    "-l or --license Display software license\n"
    "-c or --chunks  Display a list of all chunks\n"
    "-k or --check   Check every chunk and the image data\n"
    "-q or --quiet   Only a line for each file that fails, with what is wrong\n"
    "-j or --json    One line of JSON for each file, for scripts\n";
const char* const VERSION = "Lumetra v 1.0\n";
// Expected when the arguments name no file and ask for no text such as the help. That alone is no
// failure: the status stays 0.
const char* const HINT = "Lumetra v 1.0. Type lumvex --help for instructions.\n";

// Puts every argument in its own brackets, so a failure message can tell an empty argument, " []",
// from no argument at all, and shows where a name with spaces ends.
std::string shown(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& word : arguments)
        text += " [" + word + "]";
    return text;
}

// Takes the arguments by value because the program's path is inserted in front of them; the
// caller's table row stays as it was for the messages printed afterwards.
ProcessResult lumvex(std::vector<std::string> arguments, const ProcessOptions& options = {})
{
    arguments.insert(arguments.begin(), LUMVEX);
    return run_program(arguments, options);
}

// Builds the expected header lines from libpng's decoding and the expected chunk lines from the
// separate parser, then asks lumvex for the same image with and without -c. No expected value
// comes from lumvex itself.
TEST(LumvexImages, ReportAgreesWithLibpngAndTheChunkParser)
{
    ScratchDirectory scratch;
    // Incremented before use, so the first image gets seed 2 and no two images share a seed.
    unsigned seed = 1;
    for (const PngFormat& format : PNG_FORMATS) {
        for (int interlace : {0, 1}) {
            const ImageSpec wanted = image_in_format(format, interlace, ++seed);
            const std::string png = write_png(wanted);
            const std::string label = "colour type " + std::to_string(format.color_type) +
                                      ", depth " + std::to_string(format.bit_depth) +
                                      ", interlace " + std::to_string(interlace);

            DecodedPng decoded = decode_png(png);
            // An ASSERT, since a failed decoding would leave nothing sound to build the expected
            // header from.
            ASSERT_TRUE(decoded.ok) << label << ": " << decoded.error;
            std::vector<ParsedChunk> chunks = parse_chunks(png);
            // A PNG needs at least IHDR, one IDAT and IEND. The check must also come before
            // front() and back(), which are undefined on an empty vector.
            ASSERT_GE(chunks.size(), 3u) << label;
            ASSERT_EQ(chunks.front().type, "IHDR") << label;
            ASSERT_EQ(chunks.back().type, "IEND") << label;
            std::string listing;
            // Starts at 1 because the IHDR chunk is reported by the three header lines and gets no
            // chunk line of its own.
            for (std::size_t i = 1; i < chunks.size(); ++i)
                listing += listing_line(chunks[i]);

            write_file(scratch / "pic.png", png);
            const std::string header = header_lines(decoded);
            const std::string listed = header + listing;
            const std::string reading = "Reading file pic.png\n";
            struct Run {
                std::vector<std::string> arguments;
                std::string output;
            };
            // The -c option must give the same listing before the name, after it and in its long
            // form; without it the report stops after the header.
            const Run runs[] = {
                {{"pic.png"}, reading + header},
                {{"-c", "pic.png"}, reading + listed},
                {{"pic.png", "-c"}, reading + listed},
                {{"--chunks", "pic.png"}, reading + listed},
            };
            for (const Run& run : runs) {
                ProcessResult result = lumvex(run.arguments, {.working_directory = scratch.path()});
                EXPECT_EQ(result.output, run.output) << label << shown(run.arguments);
                EXPECT_EQ(result.errors, "") << label << shown(run.arguments);
                EXPECT_EQ(result.status, 0) << label << shown(run.arguments);
            }
            // A pipe cannot seek; the data is read over instead, to the same report.
            ProcessResult piped = lumvex({"-c", "/dev/stdin"}, {.input = png});
            EXPECT_EQ(piped.output, "Reading file /dev/stdin\n" + listed) << label;
            EXPECT_EQ(piped.status, 0) << label;
        }
    }
}

// A small valid image's chunks, built by hand. (PNG_SIGNATURE_BYTES lives in
// another file, so it may not be initialised yet when these constants are.)
const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);
// A 16 x 9 image of depth 8 and colour type 2. HEADER spells out these same numbers, so the two
// must change together.
const std::string IHDR = chunk("IHDR", ihdr_data(16, 9, 8, 2));
const std::string IEND = chunk("IEND", "");
// The CRC is set by hand and is not the one that belongs to this data. A report showing 0BADF00D
// therefore proves that the stored field is printed as it stands, and that a plain run does not
// reject a mismatch.
const std::string GAMA = chunk_with(4, "gAMA", be32(45455), 0x0BADF00D);
const std::string HEADER = "PNG Image Header: Size 16 x 9\nBitDepth 8, ColorType 2 (rgb)\n"
                           "Compression 0, Filter 0, Interlace 0\n";
// The length is right-aligned in six columns and the CRC is eight upper-case hex digits. AE426082
// is the CRC of any IEND chunk without data.
const std::string IEND_LINE = "Chunk IEND    len=     0       crc=AE426082\n";
const std::string GAMA_LINE = "Chunk gAMA    len=     4       crc=0BADF00D\n";
const std::string NO_HEADER = "Header not found!\n";
const std::string NOT_PNG = "Not a png file!\n";

// The size 2 x 3 and depth 8 are fixed here and must match the ihdr_data call in the loop at the
// end of stream_cases(). to_string widens the byte to int, so 2 prints as "2" and not as a control
// character.
std::string header_with(std::uint8_t color_type, const char* name)
{
    return "PNG Image Header: Size 2 x 3\nBitDepth 8, ColorType " + std::to_string(color_type) +
           " (" + name + ")\nCompression 0, Filter 0, Interlace 0\n";
}

// One input with its expected result. The same row serves a file and a pipe, so the report leaves
// out the line that holds the name.
struct StreamCase {
    std::string name;
    std::string bytes;
    bool list;           // run with -c
    std::string report;  // what follows "Reading file ..."
    // 0 once the first chunk has been read whole and is not IEND, whatever its type; otherwise
    // 255. Damage in later chunks ends the listing but leaves the status at 0.
    int status;
};

// The rows fix these rules: without -c only the first chunk is reported; IHDR and IEND are
// recognised in any letter case; an IHDR is decoded as a header only when its length is 13; a
// listing stops at IEND, at a negative length or where the input ends.
std::vector<StreamCase> stream_cases()
{
    // Long enough for a seven-digit length, which overflows the six-column field and widens the
    // line; its first 123456 bytes give the length that just fills the field.
    const std::string seven_digits(1234567, 'Z');
    // A missing byte counts as -1 when a 32-bit value is put together. With all four CRC bytes
    // gone, the sum is -0x01010101, which wraps to FEFEFEFF. With 12 34 present and two bytes
    // gone, 0x12340000 - 0x100 - 1 gives 1233FEFF. Lengths print as signed numbers, so 0xFFFFFFFF
    // shows as -1, and a negative one shows FEFEFEFF as its CRC even when more bytes follow.
    std::vector<StreamCase> cases = {
        {"well-formed", SIGNATURE + IHDR + GAMA + IEND, false, HEADER, 0},
        {"well-formed listed", SIGNATURE + IHDR + GAMA + IEND, true, HEADER + GAMA_LINE + IEND_LINE,
         0},
        {"first chunk IEND", SIGNATURE + IEND, false, IEND_LINE + NO_HEADER, 255},
        {"first chunk IEND listed", SIGNATURE + IEND + IHDR, true, IEND_LINE + NO_HEADER, 255},
        {"lower-case ihdr", SIGNATURE + chunk("ihdr", ihdr_data(16, 9, 8, 2)) + IEND, true,
         HEADER + IEND_LINE, 0},
        {"mixed-case iHdR", SIGNATURE + chunk("iHdR", ihdr_data(16, 9, 8, 2)) + IEND, false, HEADER,
         0},
        {"IHDR of length 12",
         SIGNATURE + chunk_with(12, "IHDR", ihdr_data(16, 9, 8, 2).substr(0, 12), 0x01020304) +
             IEND,
         false, "Chunk IHDR    len=    12       crc=01020304\n", 0},
        {"IHDR of length 12 listed",
         SIGNATURE + chunk_with(12, "IHDR", ihdr_data(16, 9, 8, 2).substr(0, 12), 0x01020304) +
             IEND,
         true, "Chunk IHDR    len=    12       crc=01020304\n" + IEND_LINE, 0},
        {"gAMA first", SIGNATURE + GAMA + IHDR + IEND, false, GAMA_LINE, 0},
        {"gAMA first listed: a later header is decoded where it stands",
         SIGNATURE + GAMA + IHDR + IEND, true, GAMA_LINE + HEADER + IEND_LINE, 0},
        {"fields shown as stored",
         SIGNATURE + chunk("IHDR", ihdr_data(0x80000000, 0xFFFFFFFF, 16, 0, 1, 2, 3)) + IEND, false,
         "PNG Image Header: Size 2147483648 x 4294967295\nBitDepth 16, ColorType 0 (grayscale)\n"
         "Compression 1, Filter 2, Interlace 3\n",
         0},
        {"six- and seven-digit lengths",
         SIGNATURE + IHDR + chunk_with(123456, "IDAT", seven_digits.substr(0, 123456), 0x12) +
             chunk_with(1234567, "IDAT", seven_digits, 0xCAFEBABE) + IEND,
         true,
         HEADER + "Chunk IDAT    len=123456       crc=00000012\n" +
             "Chunk IDAT    len=1234567       crc=CAFEBABE\n" + IEND_LINE,
         0},
        {"chunk runs past the end", SIGNATURE + IHDR + chunk_with(1000, "IDAT", "0123456789", 0),
         true, HEADER + "Chunk IDAT    len=  1000       crc=FEFEFEFF\n", 0},
        {"largest length runs past the end", SIGNATURE + IHDR + be32(0x7FFFFFFF) + "IDAT" + IEND,
         true, HEADER + "Chunk IDAT    len=2147483647       crc=FEFEFEFF\n", 0},
        {"CRC cut off", SIGNATURE + IHDR + be32(0) + "IEND" + "\x12\x34", true,
         HEADER + "Chunk IEND    len=     0       crc=1233FEFF\n", 0},
        {"no IEND: the listing ends quietly", SIGNATURE + IHDR + GAMA, true, HEADER + GAMA_LINE, 0},
        {"end inside a length", SIGNATURE + IHDR + GAMA + std::string(2, '\0'), true,
         HEADER + GAMA_LINE, 0},
        {"end inside a type", SIGNATURE + IHDR + GAMA + be32(0) + "IE", true, HEADER + GAMA_LINE,
         0},
        {"bytes after IEND are not read", SIGNATURE + IHDR + IEND + GAMA + "junk", true,
         HEADER + IEND_LINE, 0},
        {"end inside the header's height",
         SIGNATURE + be32(13) + "IHDR" + be32(16) + std::string(2, '\0'), true,
         // 00 00 and two missing bytes, each counted as -1: 0xFFFFFEFF.
         "PNG Image Header: Size 16 x 4294967039\nBitDepth 255, ColorType 255 (unknown)\n"
         "Compression 255, Filter 255, Interlace 255\n" +
             NO_HEADER,
         255},
        {"end after the colour type",
         SIGNATURE + be32(13) + "IHDR" + ihdr_data(16, 9, 8, 3).substr(0, 10), false,
         "PNG Image Header: Size 16 x 9\nBitDepth 8, ColorType 3 (indexed)\n"
         "Compression 255, Filter 255, Interlace 255\n" +
             NO_HEADER,
         255},
        {"end before the header's CRC", SIGNATURE + IHDR.substr(0, IHDR.size() - 4), false,
         HEADER + NO_HEADER, 255},
        {"exactly the signature", SIGNATURE, true, NO_HEADER, 255},
        {"end inside the first length", SIGNATURE + std::string(3, '\0'), false, NO_HEADER, 255},
        {"end inside the first type", SIGNATURE + be32(13) + "IH", false, NO_HEADER, 255},
        {"empty file", "", false, NOT_PNG, 255},
        {"shorter than the signature", SIGNATURE.substr(0, 7), false, NOT_PNG, 255},
        {"wrong signature", "GIF89a\x01\x02" + IHDR + IEND, false, NOT_PNG, 255},
        {"one signature byte wrong", "\x89PNG\r\n\x1a\r" + IHDR + IEND, true, NOT_PNG, 255},
        {"negative length first", SIGNATURE + chunk_with(0xFFFFFFFF, "IHDR", "", 0) + IEND, false,
         "Chunk IHDR    len=    -1       crc=FEFEFEFF\n" + NO_HEADER, 255},
        {"negative length listed", SIGNATURE + IHDR + chunk_with(0x80000000, "IDAT", "", 0) + IEND,
         true, HEADER + "Chunk IDAT    len=-2147483648       crc=FEFEFEFF\n", 0},
        // Moving back by 12 would land on the same chunk again.
        {"negative length never steps back",
         SIGNATURE + IHDR + chunk_with(0xFFFFFFF4, "IEND", "", 0) + IEND, true,
         HEADER + "Chunk IEND    len=   -12       crc=FEFEFEFF\n", 0},
        {"terminal control sequence as type",
         SIGNATURE + IHDR + chunk_with(0, "\x1b[2J", "", 0) + IEND, true,
         HEADER + "Chunk \\x1B[2J    len=     0       crc=00000000\n" + IEND_LINE, 0},
        {"bytes outside printable ASCII",
         SIGNATURE + IHDR + chunk_with(0, "\x7f\xff a", "", 0) +
             chunk_with(0, std::string("IH\0R", 4), "", 0) + IEND,
         true,
         HEADER + "Chunk \\x7F\\xFF a    len=     0       crc=00000000\n" +
             "Chunk IH    len=     0       crc=00000000\n" + IEND_LINE,
         0},
    };
    // Types 0, 2, 3, 4 and 6 have names. The other rows cover the gaps between them and values
    // above 6, up to the largest a byte can hold.
    const struct {
        std::uint8_t type;
        const char* name;
    } colors[] = {{0, "grayscale"},  {1, "unknown"},  {2, "rgb"},       {3, "indexed"},
                  {4, "gray+alpha"}, {5, "unknown"},  {6, "rgb+alpha"}, {7, "unknown"},
                  {8, "unknown"},    {255, "unknown"}};
    for (const auto& color : colors) {
        std::string png = SIGNATURE + chunk("IHDR", ihdr_data(2, 3, 8, color.type));
        png += IEND;
        // Run without -c, so the report ends with the header and the IEND chunk gets no line.
        cases.push_back({"colour type " + std::to_string(color.type), png, false,
                         header_with(color.type, color.name), 0});
    }
    return cases;
}

TEST(LumvexStreams, HandBuiltStreamsFromAFileAndFromAPipe)
{
    ScratchDirectory scratch;
    for (const StreamCase& c : stream_cases()) {
        // All cases share one file name, so each write has to replace the previous case's bytes
        // completely.
        write_file(scratch / "case.png", c.bytes);
        std::vector<std::string> arguments{"case.png"};
        if (c.list)
            arguments.push_back("-c");
        ProcessResult result = lumvex(arguments, {.working_directory = scratch.path()});
        EXPECT_EQ(result.output, "Reading file case.png\n" + c.report) << c.name;
        EXPECT_EQ(result.errors, "") << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;

        // Only the name at index 0 is replaced; a -c added behind it stays for the second run.
        arguments[0] = "/dev/stdin";
        ProcessResult piped = lumvex(arguments, {.input = c.bytes});
        EXPECT_EQ(piped.output, "Reading file /dev/stdin\n" + c.report) << c.name << " (pipe)";
        EXPECT_EQ(piped.status, c.status) << c.name << " (pipe)";
    }
}

// A missing file cannot be opened, while Linux lets a directory be opened for reading and refuses
// the read itself. Both must end in the same report and status.
TEST(LumvexFiles, FilesThatCannotBeReadAsPngFiles)
{
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "folder");
    struct FileCase {
        const char* name;
        std::string report;
    } const cases[] = {
        {"missing.png", "File Error!\n"},
        {"folder", "File Error!\n"},
    };
    for (const FileCase& c : cases) {
        ProcessResult result = lumvex({"-c", c.name}, {.working_directory = scratch.path()});
        EXPECT_EQ(result.output, "Reading file " + std::string(c.name) + "\n" + c.report) << c.name;
        EXPECT_EQ(result.errors, "") << c.name;
        EXPECT_EQ(result.status, 255) << c.name;
    }
}

// A FIFO is read as cat reads it: the open waits for a writer, however long
// that takes. Nobody ever writes to this one, so lumvex is still waiting
// when timeout(1) ends it.
TEST(LumvexFiles, FifoWithoutWriterIsWaitedFor)
{
    ScratchDirectory scratch;
    // Without the FIFO both runs would meet a missing file and end at once, so the test stops here
    // if it cannot be made.
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    for (const char* flag : {"-c", "-k"}) {
        ProcessResult result = run_program({"/usr/bin/timeout", "1", LUMVEX, flag, "fifo"},
                                           {.working_directory = scratch.path()});
        // timeout exits with 124 when it had to end the command. Any other status means that
        // lumvex gave up waiting by itself, and the message then shows what it printed.
        EXPECT_EQ(result.status, 124) << flag << ": " << result.output;
        EXPECT_EQ(result.errors, "") << flag;
    }
}

TEST(LumvexCommandLine, TextsHintAndFlags)
{
    // Held as std::string because the -hv row joins the two texts with +, which two plain
    // character pointers do not allow.
    const std::string u = USAGE;
    const std::string v = VERSION;
    const std::string report = "Reading file pic.png\n" + HEADER;
    const std::string listed = report + IEND_LINE;
    // The rows also fix what wins: a request for help or the version prints only that text and no
    // file is read, not even a missing one. An empty argument or a lone "-" counts as neither name
    // nor flag. In "-xc" the unknown x is reported and the c still takes effect.
    struct CommandCase {
        std::vector<std::string> arguments;
        std::string output;
        std::string errors;
        // Rows that leave it out expect success.
        int status = 0;
    } const cases[] = {
        {{}, HINT, ""},
        {{"-c"}, HINT, ""},
        {{""}, HINT, ""},
        {{"-"}, HINT, ""},
        {{"-h"}, u, ""},
        {{"--help"}, u, ""},
        {{"-v"}, v, ""},
        {{"--version"}, v, ""},
        {{"-l"}, "", ""},
        {{"--license"}, "", ""},
        {{"-hv"}, u + v, ""},
        {{"pic.png", "-h"}, u, ""},
        {{"missing.png", "-v"}, v, ""},
        {{"-ch", "pic.png"}, u, ""},
        {{"pic.png"}, report, ""},
        {{"-c", "pic.png", "other.png"},
         listed + "Reading file other.png\nChunk gAMA    len=     4       crc=0BADF00D\n" +
             IEND_LINE,
         ""},
        {{"", "pic.png", "-c"}, listed, ""},
        // An unknown flag fails the run, which may have taken a name for flags.
        {{"-xc", "pic.png"}, listed, "Flag unknown: -x\n", 255},
        {{"--chunk", "pic.png"}, report, "Flag unknown: --chunk\n", 255},
        {{"--CHUNKS"}, HINT, "Flag unknown: --CHUNKS\n", 255},
        {{"-cq", "pic.png", "-bad.png"},
         "",
         "Flag unknown: -b\nFlag unknown: -a\nFlag unknown: -d\nFlag unknown: -.\n"
         "Flag unknown: -p\nFlag unknown: -n\nFlag unknown: -g\n",
         255},
        // After "--" every argument is a name; "--" itself is none.
        {{"--"}, HINT, ""},
        {{"-cq", "--", "pic.png", "-bad.png"}, "-bad.png: Not a png file!\n", "", 255},
        {{"--", "-bad.png"}, "Reading file -bad.png\nNot a png file!\n", "", 255},
        {{"--", "--", "-c"},
         "Reading file --\nFile Error!\nReading file -c\nFile Error!\n",
         "lumvex: --: File Error!\nlumvex: -c: File Error!\n",
         255},
        {{"-q"}, HINT, ""},
        {{"-cq", "pic.png"}, "", ""},
        {{"--quiet", "-k", "-h", "pic.png"}, u, ""},
    };
    ScratchDirectory scratch;
    // IHDR and IEND alone, which is why the listed report above is the header followed by a single
    // chunk line.
    write_file(scratch / "pic.png", SIGNATURE + IHDR + IEND);
    // Starts with gAMA, so its report has no header lines, yet the run still counts as a success.
    write_file(scratch / "other.png", SIGNATURE + GAMA + IEND);
    // The leading dash is the point of the name: before "--" it is read letter by letter as flags,
    // after "--" it is a file.
    write_file(scratch / "-bad.png", "not an image");
    for (const CommandCase& c : cases) {
        ProcessResult result = lumvex(c.arguments, {.working_directory = scratch.path()});
        EXPECT_EQ(result.output, c.output) << shown(c.arguments);
        EXPECT_EQ(result.errors, c.errors) << shown(c.arguments);
        EXPECT_EQ(result.status, c.status) << shown(c.arguments);
    }
}

// Every write to /dev/full fails for lack of space. Output may sit in a buffer until the program
// ends, so a status of 255 requires that the final flush is checked too.
TEST(LumvexFailures, FullOutputEndsWithFailure)
{
    ScratchDirectory scratch;
    write_file(scratch / "pic.png", SIGNATURE + IHDR + IEND);
    // Covers a file report, the hint (the empty argument list) and the help text; with a working
    // output each of them ends with 0.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-c", "pic.png"}, {}, {"-h"}}) {
        ProcessResult result =
            lumvex(arguments, {.working_directory = scratch.path(), .output_path = "/dev/full"});
        EXPECT_EQ(result.status, 255) << shown(arguments);
        // The failure shows in the status alone, with no message on standard error.
        EXPECT_EQ(result.errors, "") << shown(arguments);
    }
}

}  // namespace
