// glyvo as a user meets it: the built program, real files, real pipes.
#include "tests/accent_oracle.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// GLYVO_PROGRAM has to be a string literal defined before this point, since it names the
// executable that each test here runs.
const std::string GLYVO = GLYVO_PROGRAM;

struct ModeFlag {
    Mode mode;
    const char* short_flag;
    const char* long_flag;
};

const ModeFlag MODE_FLAGS[] = {
    {Mode::ASCII, nullptr, nullptr}, {Mode::HTML, "-t", "--html"},     {Mode::DOS, "-d", "--dos"},
    {Mode::WIN, "-w", "--win"},      {Mode::INFORM, "-i", "--inform"},
};

// Builds the program name plus at most one flag; callers append file names afterwards. For ascii
// both forms give the same single word, so the long_form loop simply runs that mode twice.
std::vector<std::string> command(const ModeFlag& flag, bool long_form)
{
    std::vector<std::string> words{GLYVO};
    const char* chosen = long_form ? flag.long_flag : flag.short_flag;
    if (chosen != nullptr)
        words.emplace_back(chosen);
    return words;
}

TEST(GlyvoMapping, EveryByteOfEveryModeFromStandardInput)
{
    const std::string input = every_byte();
    for (const ModeFlag& flag : MODE_FLAGS) {
        for (bool long_form : {false, true}) {
            // All 256 bytes go through in one run, so the test also requires that a byte's
            // conversion does not depend on its neighbours: the expected text is just the
            // single-byte results joined in order.
            ProcessResult result = run_program(command(flag, long_form), {.input = input});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.errors, "");
            // Byte by byte, so that a failure names the byte.
            std::string expected;
            for (int b = 0; b < 256; ++b)
                expected += expected_for(flag.mode, static_cast<std::uint8_t>(b));
            EXPECT_EQ(result.output, expected) << static_cast<int>(flag.mode);
        }
    }
}

TEST(GlyvoMapping, LargeFileAcrossManyBlocks)
{
    ScratchDirectory scratch;
    // Bytes in a rotating order, so that block boundaries fall everywhere,
    // with 0xFF throughout: it is data, not the end of input.
    std::string input;
    // 7 is odd, so i * 7 takes each value modulo 256 once in every 256 steps, and i / 256 moves
    // each following round on by one: i = 0 gives 0, while i = 256 gives 1793, which is 1 after
    // the mask. The largest product, about 4.9 million, fits an int.
    for (int i = 0; i < 700000; ++i)
        input += static_cast<char>((i * 7 + i / 256) & 0xFF);
    write_file(scratch / "big.txt", input);
    for (const ModeFlag& flag : MODE_FLAGS) {
        std::vector<std::string> words = command(flag, false);
        words.push_back((scratch / "big.txt").string());
        ProcessResult from_file = run_program(words);
        EXPECT_EQ(from_file.status, 0);
        // The comparison sits inside EXPECT_TRUE so that a failure prints the mode and not two
        // strings of 700000 bytes or more.
        EXPECT_TRUE(from_file.output == expected_for(flag.mode, input))
            << "mode " << static_cast<int>(flag.mode);

        ProcessResult from_pipe = run_program(command(flag, false), {.input = input});
        EXPECT_TRUE(from_pipe.output == from_file.output) << "mode " << static_cast<int>(flag.mode);
    }
}

TEST(GlyvoMapping, CodePageRoundTripKeepsAllButThePound)
{
    const std::string cp850 = "\x85\x8A\x82\x8D\x95\x97\x87\xF5\xF8\x9C";
    ProcessResult to_latin1 = run_program({GLYVO, "-w"}, {.input = cp850});
    EXPECT_EQ(to_latin1.output, "\xE0\xE8\xE9\xEC\xF2\xF9\xE7\xA7\xB0\xA3");
    ProcessResult back = run_program({GLYVO, "-d"}, {.input = to_latin1.output});
    // Nine of the ten bytes return to what they were. The pound went from 0x9C to 0xA3 under -w,
    // and -d leaves 0xA3 as it is, so the last byte differs from cp850.
    EXPECT_EQ(back.output, "\x85\x8A\x82\x8D\x95\x97\x87\xF5\xF8\xA3");
}

TEST(GlyvoMapping, Utf8IsSeenByteByByte)
{
    ProcessResult result = run_program({GLYVO}, {.input = "20\xC2\xB0"
                                                          "C"});
    EXPECT_EQ(result.output, "20\xC2^C");
}

TEST(GlyvoMapping, EmptyInputWritesNothing)
{
    ScratchDirectory scratch;
    write_file(scratch / "empty.txt", "");
    for (const ModeFlag& flag : MODE_FLAGS) {
        std::vector<std::string> words = command(flag, false);
        EXPECT_EQ(run_program(words).output, "");
        words.push_back((scratch / "empty.txt").string());
        ProcessResult result = run_program(words);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
    }
}

const char* const USAGE = "Orthovel v 1.1 by Quennorth. Usage:\n"
                          "glyvo [-options] [filename]\n"
                          "default: output in standard ascii\n"
                          "-t or --html    Output in html-style\n"
                          "-i or --inform  Output in inform-style\n"
                          "-d or --dos     Output in dos codepage 850 extended ascii\n"
                          "-w or --win     Output in windows latin extended ascii\n"
                          "-u or --utf8    the text is UTF-8 where it would otherwise be Latin-1\n"
                          "-h or --help    Display this page\n"
                          "-v or --version Display version number\n"
                          "-l or --license Display software license\n";
const char* const VERSION = "Orthovel v 1.1\n";

// "à & à" in code page 850 shows which mode converted it.
const std::string SAMPLE = "\x85 & \x85";
const std::string AS_ASCII = "a' & a'";
const std::string AS_HTML = "&agrave; &amp; &agrave;";
// The sample is already in code page 850, so dos mode must leave it alone. This copies SAMPLE
// while globals are being initialised, in order of definition, and so has to stay below it.
const std::string AS_DOS = SAMPLE;
const std::string AS_WIN = "\xE0 & \xE0";
const std::string AS_INFORM = "@`a & @`a";

struct CommandCase {
    std::vector<std::string> arguments;  // in.txt holds SAMPLE; other.txt holds "other"
    std::string output;
    std::string errors;
    int status;
};

TEST(GlyvoCommandLine, FlagsFileNamesAndTheStopProtocol)
{
    const std::string u = USAGE;
    const std::string v = VERSION;
    const CommandCase cases[] = {
        {{}, AS_ASCII, "", 0},
        {{"-"}, AS_ASCII, "", 0},
        {{"in.txt"}, AS_ASCII, "", 0},
        {{"-t"}, AS_HTML, "", 0},
        {{"--inform"}, AS_INFORM, "", 0},
        {{"-d", "in.txt", "-w"}, AS_WIN, "", 0},
        {{"in.txt", "-t"}, AS_HTML, "", 0},
        {{"-wd"}, AS_DOS, "", 0},
        {{"in.txt", "other.txt"}, AS_ASCII + "other", "", 0},
        {{"in.txt", "-t", "in.txt"}, AS_HTML + AS_HTML, "", 0},
        // Among several names, the one that cannot be opened is named.
        {{"in.txt", "missing.txt", "other.txt"},
         AS_ASCII + "other",
         "Input file cannot be opened: missing.txt\n",
         255},
        {{"", "in.txt"}, AS_ASCII, "", 0},
        {{"-h"}, u, "", 0},
        {{"--help"}, u, "", 0},
        {{"-v"}, v, "", 0},
        {{"--version"}, v, "", 0},
        {{"-l"}, "", "", 0},
        {{"--license"}, "", "", 0},
        {{"in.txt", "-h"}, u, "", 0},
        {{"missing.txt", "-v"}, v, "", 0},
        {{"-h", "-d"}, u, "", 0},
        {{"-h", "--bogus", "-Q"}, u, "", 0},
        {{"-hv"}, u + v, "", 0},
        {{"-dh"}, u, "", 0},
        // An unknown flag is a failure: it may have been a name.
        {{"-help"}, u, "Flag unknown: -e\nFlag unknown: -p\n", 255},
        {{"-version"},
         v,
         "Flag unknown: -e\nFlag unknown: -r\nFlag unknown: -s\nFlag unknown: -o\n"
         "Flag unknown: -n\n",
         255},
        {{"-H"}, AS_ASCII, "Flag unknown: -H\n", 255},
        {{"-Hd"}, AS_DOS, "Flag unknown: -H\n", 255},
        {{"--HELP"}, AS_ASCII, "Flag unknown: --HELP\n", 255},
        {{"--help=x", "-t"}, AS_HTML, "Flag unknown: --help=x\n", 255},
        // "--" ends the flags and names nothing.
        {{"--"}, AS_ASCII, "", 0},
        {{"-t", "--", "-x.txt", "-d"}, "-d", "Input file cannot be opened: -d\n", 255},
        {{"-x.txt"}, AS_HTML, "Flag unknown: -x\nFlag unknown: -.\nFlag unknown: -x\n", 255},
        {{"--", "--"}, "", "", 255},
        // A folder opens but cannot be read: named among several, silent alone.
        {{"in.txt", "folder", "other.txt"},
         AS_ASCII + "other",
         "Input file cannot be read: folder\n",
         255},
        {{"folder"}, "", "", 255},
        {{"missing.txt"}, "", "", 255},
        {{"missing.txt", "-t"}, "", "", 255},
        // Only "-" introduces a flag: /h names a file, here one that does not exist.
        {{"/h"}, "", "", 255},
    };
    ScratchDirectory scratch;
    write_file(scratch / "in.txt", SAMPLE);
    write_file(scratch / "other.txt", "other");
    write_file(scratch / "-x.txt", "-d");
    std::filesystem::create_directory(scratch / "folder");
    for (const CommandCase& c : cases) {
        std::vector<std::string> words{GLYVO};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult result =
            run_program(words, {.input = SAMPLE, .working_directory = scratch.path()});
        std::string shown;
        for (const std::string& word : c.arguments)
            shown += " [" + word + "]";
        EXPECT_EQ(result.output, c.output) << shown;
        EXPECT_EQ(result.errors, c.errors) << shown;
        EXPECT_EQ(result.status, c.status) << shown;
    }
}

TEST(GlyvoCommandLine, LongFileNameIsUsedWhole)
{
    ScratchDirectory scratch;
    // 200 characters stay below the usual limit of 255 bytes for one file name. The name is passed
    // relative to the working directory, so the argument is exactly that long.
    std::string name(200, 'n');
    write_file(scratch / name, SAMPLE);
    // A file named by the first 127 characters must not be the one opened.
    write_file(scratch / name.substr(0, 127), "wrong file");
    ProcessResult result = run_program({GLYVO, "-t", name}, {.working_directory = scratch.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, AS_HTML);
}

TEST(GlyvoFailures, UnreadableInputEndsWithFailureAndNoMessage)
{
    ScratchDirectory scratch;
    // On Linux a directory can be opened for reading but read() on it fails, so the error comes
    // after a successful open, unlike the missing file cases.
    ProcessResult result = run_program({GLYVO, scratch.path().string()});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
}

TEST(GlyvoFailures, FullOutputEndsWithFailure)
{
    // Small output fails only when it is flushed at the end; large output fails at once.
    for (std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
        ProcessResult result = run_program(
            {GLYVO, "-t"}, {.input = std::string(size, '&'), .output_path = "/dev/full"});
        EXPECT_EQ(result.status, 255) << size;
        EXPECT_EQ(result.errors, "") << size;
    }
    ProcessResult text = run_program({GLYVO, "-h"}, {.output_path = "/dev/full"});
    EXPECT_EQ(text.status, 255);
}

// Each block read goes out in one write, not as a buffer's worth and the rest.
TEST(GlyvoOutput, OneWriteForEachBlockRead)
{
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    ScratchDirectory scratch;
    std::string text;
    // The accented letters, à and é, both exist in code page 850. With -du nothing is lost, and
    // the status check below can expect 0 for every flag.
    for (int i = 0; text.size() < (std::size_t{3} << 20); ++i)
        text += i % 7 == 0 ? "citt\xC3\xA0 & perch\xC3\xA9 " : "casa della strada ";
    write_file(scratch / "text.txt", text);
    const fs::path log = scratch / "calls";
    for (const char* flag : {"-d", "-w", "-t", "-i", "-u", "-du", "-wu"}) {
        // The leak checker of a sanitizer build cannot run under strace.
        ProcessResult result =
            run_program({strace, "-qq", "-e", "trace=openat,read,write", "-o", log.string(), GLYVO,
                         flag, (scratch / "text.txt").string()},
                        {.set_environment = {"ASAN_OPTIONS=detect_leaks=0"}});
        // strace ends with the status of the program it traced, so this is glyvo's own.
        EXPECT_EQ(result.status, 0) << flag;
        std::size_t reads = 0, writes = 0;
        // No line of the log starts with "none", so reads made before the text is opened, such as
        // those of the dynamic loader, are not counted.
        std::string input_read = "none";  // "read(N," once the text is open as N
        std::istringstream calls(read_file(log));
        for (std::string line; std::getline(calls, line);) {
            // A line ending in "= 3" gives the prefix "read(3,". The search is for the last "= "
            // because the result stands at the end of the line.
            if (line.starts_with("openat(") && line.find("text.txt") != std::string::npos)
                input_read = "read(" + line.substr(line.rfind("= ") + 2) + ",";
            if (line.starts_with(input_read))
                ++reads;
            if (line.starts_with("write(1,"))
                ++writes;
        }
        // Guards the test itself: with only a read or two, the bound on writes would say little
        // about block handling.
        EXPECT_GT(reads, 3U) << flag;
        EXPECT_GE(writes, 1U) << flag;
        // The read that finds the end of the file is counted as well, which leaves room for one
        // extra write. Splitting each block into two writes would go well past this.
        EXPECT_LE(writes, reads) << flag;
    }
}

// Standard output appending to the file being read would make glyvo read its
// own output forever: it refuses before writing anything. The shell caps the
// file's size, so that a glyvo that does not refuse fails quickly.
TEST(GlyvoFailures, InputFileThatIsStandardOutputIsRefused)
{
    const std::string text = "citt\xE0 & perch\xE9\n";
    const struct {
        const char* redirection;  // after "glyvo FLAGS"
        const char* named;        // what the message names
    } refused[] = {
        {"in.txt >> in.txt", "in.txt"},     {"< in.txt >> in.txt", "standard input"},
        {"in.txt >> link.txt", "in.txt"},  // a hard link is the same file
        {"in.txt 1<> in.txt", "in.txt"},   // read and written in place
        {"./in.txt >> in.txt", "./in.txt"},
    };
    ScratchDirectory scratch;
    for (const auto& c : refused) {
        for (const char* flags : {"", "-t", "-d -u"}) {
            SCOPED_TRACE(std::string(flags) + " " + c.redirection);
            write_file(scratch / "in.txt", text);
            fs::remove(scratch / "link.txt");
            fs::create_hard_link(scratch / "in.txt", scratch / "link.txt");
            std::string shell_line =
                "ulimit -f 1024; exec " + GLYVO + " " + flags + " " + c.redirection;
            ProcessResult result =
                run_program({"/bin/sh", "-c", shell_line}, {.working_directory = scratch.path()});
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.errors, std::string("Input file is output file: ") + c.named + "\n");
            const std::string after = read_file(scratch / "in.txt");
            EXPECT_TRUE(after == text) << "the file holds " << after.size() << " bytes";
        }
    }
    // Another file, or the same bytes in another file, is converted as ever.
    write_file(scratch / "in.txt", text);
    write_file(scratch / "copy.txt", text);
    ProcessResult other = run_program({"/bin/sh", "-c", GLYVO + " in.txt >> copy.txt"},
                                      {.working_directory = scratch.path()});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.errors, "");
    EXPECT_EQ(read_file(scratch / "copy.txt"), text + expected_for(Mode::ASCII, text));
}

}  // namespace
