// kavrel as a user meets it: the built program on real files, real images
// written and decoded by libpng, and the ways a run can go wrong.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string KAVREL = KAVREL_PROGRAM;

const std::string IHDR = chunk("IHDR", ihdr_data(1, 1, 8, 0));
const std::string IEND = chunk("IEND", "");
const std::string TEXT = chunk("tEXt", std::string("Comment\0hi", 10));

// KAVREL_KEY from the developer's own environment must not leak into a run.
ProcessResult run_kavrel(const std::vector<std::string>& arguments, const fs::path& directory,
                         std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.working_directory = directory;
    options.set_environment = std::move(environment);
    if (options.set_environment.empty())
        options.unset_environment = {"KAVREL_KEY"};
    std::vector<std::string> command = {KAVREL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, options);
}

std::string progress_of(const std::string& png)
{
    std::string lines;
    for (const ParsedChunk& parsed : parse_chunks(png))
        lines += "Chunk: " + parsed.type + " Lenght: " + std::to_string(parsed.length) + "\n";
    return lines;
}

bool running_as_root()
{
    return geteuid() == 0;
}

// The whole command that runs kavrel as an unprivileged user: as it is when
// the test is not root, through setpriv when it is. Empty when neither works.
std::vector<std::string> unprivileged_kavrel()
{
    if (!running_as_root())
        return {KAVREL};
    if (access(SETPRIV.c_str(), X_OK) != 0)
        return {};
    return {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", KAVREL};
}

// ---------------------------------------------------------------------------

TEST(KavrelTexts, FlagsAndHintPrintTheirTextsAndTouchNothing)
{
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
        {{"-r", "-f.png", "pic.png"}, "",
         "Flag unknown: -.\nFlag unknown: -p\nFlag unknown: -n\nFlag unknown: -g\n", 255},
        {{"-x", "-h"}, usage, "Flag unknown: -x\n", 255},
        {{"--"}, hint, ""},
    };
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
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, hint);
}

TEST(KavrelTexts, UnwritableStandardOutputFails)
{
    ProcessOptions options;
    options.output_path = "/dev/full";
    EXPECT_EQ(run_program({KAVREL, "-v"}, options).status, 255);
}

// ---------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::string input;     // after the signature
    std::string expected;  // after the signature
    std::string progress;  // the lines after "Reading file"
};

TEST(KavrelChunks, EdgeCasesComeOutByteForByte)
{
    const std::string five = "\x01\x02\x03\x04\x05";
    const std::string three = "\x10\x20\x30";
    const std::string big = random_bytes(200003, 7);
    const std::string idat_abcd = chunk("IDAT", "abcd");
    const std::string cut_length_idat = be32(0x80000000u) + "IDAT" + "abc";
    // Image data that is no zlib stream, as in most of these, gets the marker
    // that says so; a file without image data keeps "mac?".
    const std::string U = unchecked_marker();
    const std::string frame = std::string("\0\0\0\1", 4) + five;
    const std::string F = frames_marker();
    const std::string sequence_only("\0\0\0\7", 4);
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
        {"marker as the first chunk is copied", MARKER + IHDR + IEND,
         MARKER + MARKER + IHDR + IEND, ""},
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
         IHDR + U + scrambled_idat(five) + scrambled_idat(three) + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: 5\nChunk: IDAT Lenght: 3\n"
         "Chunk: IEND Lenght: 0\n"},
        {"a wrong stored IDAT CRC comes out right", IHDR + chunk_with(4, "IDAT", "abcd", 0) + IEND,
         IHDR + U + scrambled_idat("abcd") + IEND, ""},
        {"IDAT longer than one block", IHDR + chunk("IDAT", big) + IEND,
         IHDR + U + scrambled_idat(big) + IEND, ""},
        {"other chunks pass unchanged, wrong CRC included",
         IHDR + chunk_with(3, "tEXt", "a=b", 0xDEADBEEF) + TEXT + IEND,
         IHDR + MARKER + chunk_with(3, "tEXt", "a=b", 0xDEADBEEF) + TEXT + IEND, ""},
        {"bytes after IEND are dropped", IHDR + IEND + "trailing junk", IHDR + MARKER + IEND, ""},
        {"a length with its top bit set prints negative; the data ends with the input",
         IHDR + cut_length_idat,
         IHDR + U + be32(0x80000000u) + "IDAT" + with_key("abc", DEFAULT_KEY),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: -2147483648\n"},
        {"type bytes that could drive a terminal are escaped", IHDR + chunk("\x1b[2J", "") + IEND,
         IHDR + MARKER + chunk("\x1b[2J", "") + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: \\x1B[2J Lenght: 0\nChunk: IEND Lenght: 0\n"},
        // Cut off: exactly the bytes the input held, and nothing for a chunk without any.
        {"ends at a chunk boundary before IEND", IHDR + idat_abcd,
         IHDR + U + scrambled_idat("abcd"),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: 4\nChunk:  Lenght: -16843009\n"},
        {"ends after the first chunk: no marker", IHDR, IHDR,
         "Chunk: IHDR Lenght: 13\nChunk:  Lenght: -16843009\n"},
        {"ends inside an IDAT CRC", IHDR + idat_abcd.substr(0, idat_abcd.size() - 2),
         IHDR + U + scrambled_idat("abcd").substr(0, idat_abcd.size() - 2), ""},
        {"ends inside the length of the second chunk", IHDR + be32(13).substr(0, 2),
         IHDR + MARKER + be32(13).substr(0, 2), "Chunk: IHDR Lenght: 13\nChunk:  Lenght: -257\n"},
        {"ends inside the type of the second chunk", IHDR + be32(5) + "ID",
         IHDR + MARKER + be32(5) + "ID", "Chunk: IHDR Lenght: 13\nChunk: ID Lenght: 5\n"},
        {"ends inside a marker at the second place", IHDR + MARKER.substr(0, 11), IHDR, ""},
        // Frames: fdAT data after its sequence number takes the key afresh in
        // every chunk, under a fresh CRC, and the marker says so.
        {"fdAT after the first chunk is combined after its sequence number",
         IHDR + chunk_with(9, "fdAT", frame, 0) + chunk("fdAT", frame) + IEND,
         IHDR + F + scrambled_fdat(frame) + scrambled_fdat(frame) + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: fdAT Lenght: 9\nChunk: fdAT Lenght: 9\n"
         "Chunk: IEND Lenght: 0\n"},
        {"fdAT of 4 bytes or fewer keeps its data and gets a fresh CRC",
         IHDR + chunk_with(4, "fdAT", sequence_only, 0) + chunk_with(2, "fdAT", "ab", 0) + IEND,
         IHDR + F + chunk("fdAT", sequence_only) + chunk("fdAT", "ab") + IEND, ""},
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
         IHDR + F + scrambled_fdat(frame).substr(0, 14), ""},
        {"ends inside an fdAT sequence number", IHDR + chunk("fdAT", frame).substr(0, 10),
         IHDR + F + chunk("fdAT", frame).substr(0, 10), ""},
    };
    ScratchDirectory scratch;
    for (const StreamCase& c : cases) {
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
        const DecodedPng pixels = decode_png(original);
        ASSERT_TRUE(pixels.ok) << pixels.error;
        const std::vector<ParsedChunk> chunks = parse_chunks(original);
        auto idat_count = std::count_if(chunks.begin(), chunks.end(), [](const ParsedChunk& c) {
            return c.type == "IDAT";
        });
        ASSERT_GE(idat_count, 2);
        write_file(scratch / "pic.png", original);

        ProcessResult first = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.output, "Reading file pic.png\n" + progress_of(original));
        const std::string scrambled = read_file(scratch / "pic.png");
        DecodedPng refused = decode_png(scrambled);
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
            const ParsedChunk& after = out[i == 0 ? 0 : i + 1];
            EXPECT_EQ(after.type, before.type);
            EXPECT_EQ(after.length, before.length);
            EXPECT_TRUE(after.crc_ok) << after.type;
            if (before.type == "IDAT") {
                EXPECT_EQ(after.data, with_key(before.data, DEFAULT_KEY));
            } else {
                EXPECT_EQ(after.data, before.data) << before.type;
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

TEST(KavrelImages, EveryTruncationIsRestoredByteForByte)
{
    const std::string original =
        write_png({.width = 8, .height = 8, .color_type = 0, .idat_size = 48, .with_text = true});
    const std::string scrambled_whole = scrambled_form(original);
    ASSERT_LT(original.size(), 400u);
    ScratchDirectory scratch;
    for (std::size_t cut = 0; cut <= original.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string truncated = original.substr(0, cut);
        write_file(scratch / "cut.png", truncated);
        ProcessResult first = run_kavrel({"cut.png"}, scratch.path());
        const std::string once = read_file(scratch / "cut.png");
        if (cut < 8) {
            EXPECT_EQ(first.status, 255);
            EXPECT_TRUE(same_bytes(once, truncated));
        } else {
            // The marker comes with the first byte of the second chunk.
            EXPECT_EQ(first.status, 0);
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

struct FailureCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // makes "pic.png" in the directory
    std::string after_reading;                     // the output after "Reading file pic.png"
};

TEST(KavrelFailures, EachFailureLeavesTheFileAsItWas)
{
    const std::string image = write_png({.with_text = true});
    const FailureCase cases[] = {
        {"missing file", [](const fs::path&) {}, "File Error!\n"},
        {"a directory", [](const fs::path& d) { fs::create_directory(d / "pic.png"); },
         "File Error!\n"},
        {"a text file", [](const fs::path& d) { write_file(d / "pic.png", "just some text\n"); },
         "Not a png file!\n"},
        {"an empty file", [](const fs::path& d) { write_file(d / "pic.png", ""); },
         "Not a png file!\n"},
        {"shorter than the signature",
         [](const fs::path& d) { write_file(d / "pic.png", PNG_SIGNATURE_BYTES.substr(0, 7)); },
         "Not a png file!\n"},
        {"a wrong signature",
         [&](const fs::path& d) { write_file(d / "pic.png", "GIF89a" + image); },
         "Not a png file!\n"},
    };
    for (const FailureCase& c : cases) {
        ScratchDirectory scratch;
        c.prepare(scratch.path());
        const std::vector<std::string> entries = directory_entries(scratch.path());
        const bool regular = fs::is_regular_file(scratch / "pic.png");
        const std::string before = regular ? read_file(scratch / "pic.png") : "";
        ProcessResult result = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(result.status, 255) << c.name;
        EXPECT_EQ(result.output, "Reading file pic.png\n" + c.after_reading) << c.name;
        EXPECT_EQ(directory_entries(scratch.path()), entries) << c.name;
        if (regular) {
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), before)) << c.name;
        }
    }
}

// A file that is not a regular file could never be put back.
TEST(KavrelFailures, FifoAndSocketAreRefusedAtOnce)
{
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "socket");
        ScratchDirectory scratch;
        const fs::path special = scratch / "pic.png";
        int sock = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(special.c_str(), 0644), 0);
        } else {
            sock = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            ASSERT_LT(special.string().size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, special.c_str());
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // No writer ever comes: a blocking open would hang until the timeout.
        ProcessOptions options;
        options.working_directory = scratch.path();
        ProcessResult result = run_program({"/usr/bin/timeout", "10", KAVREL, "pic.png"}, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.output, "Reading file pic.png\nFile Copying Error!\n");
        EXPECT_EQ(fs::status(special).type(), fifo ? fs::file_type::fifo : fs::file_type::socket);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
        if (sock >= 0)
            close(sock);
    }
}

TEST(KavrelFailures, WithoutWritePermissionNothingIsReplaced)
{
    std::vector<std::string> command = unprivileged_kavrel();
    if (command.empty())
        GTEST_SKIP() << "running as root without " << SETPRIV
                     << ": cannot run kavrel as an unprivileged user";
    command.push_back("pic.png");
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* name;
        mode_t file_mode;
        mode_t directory_mode;
        std::string after_reading;
    } cases[] = {
        {"a read-only file", 0444, 0700, progress_of(image) + "File Copying Error!\n"},
        {"a read-only directory", 0644, 0500, "Temp File creation Error!\n"},
    };
    for (const auto& c : cases) {
        ScratchDirectory scratch;
        // The user's own directory and file, as in their home.
        const fs::path directory = scratch / "home";
        const fs::path file = directory / "pic.png";
        fs::create_directory(directory);
        write_file(file, image);
        if (running_as_root()) {
            ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(directory.c_str(), c.directory_mode), 0);
        ProcessOptions options;
        options.working_directory = directory;
        options.unset_environment = {"KAVREL_KEY"};
        ProcessResult result = run_program(command, options);
        EXPECT_EQ(result.status, 255) << c.name << result.errors;
        EXPECT_EQ(result.output, "Reading file pic.png\n" + c.after_reading) << c.name;
        EXPECT_TRUE(same_bytes(read_file(file), image)) << c.name;
        EXPECT_EQ(directory_entries(directory), std::vector<std::string>{"pic.png"}) << c.name;
        chmod(directory.c_str(), 0700);  // so that the scratch directory can go
    }
}

// A small file system of its own, so that it can fill up; root only.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, std::size_t bytes, const std::string& more_options = "")
        : path_(where)
    {
        fs::create_directory(path_);
        std::string size = "size=" + std::to_string(bytes) + more_options;
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool mounted_ = false;
};

TEST(KavrelFailures, FullDiskLeavesTheFileAsItWas)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    ScratchDirectory scratch;
    SmallDisk disk(scratch / "disk", std::size_t{200} * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Random pixels hardly compress: about 120 KB, which fits once but not twice.
    const std::string image = write_png({.width = 200, .height = 200, .color_type = 2});
    ASSERT_GT(image.size(), 110'000u);
    write_file(disk.path() / "pic.png", image);
    ProcessResult result = run_kavrel({"pic.png"}, disk.path());
    EXPECT_EQ(result.status, 255);
    const std::string message = "Temp File writing Error!\n";
    ASSERT_GE(result.output.size(), message.size());
    EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
    EXPECT_TRUE(same_bytes(read_file(disk.path() / "pic.png"), image));
    EXPECT_EQ(directory_entries(disk.path()), std::vector<std::string>{"pic.png"});
}

TEST(KavrelFailures, FullDiskLeavesAHardLinkedFileAsItWas)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    // The result is one page longer than the file: after the temporary file
    // exactly one page is left short, so the rewrite in place cannot grow it.
    constexpr std::size_t PAGE = 4096;
    ScratchDirectory scratch;
    SmallDisk disk(scratch / "disk", 21 * PAGE);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string data = random_bytes(10 * PAGE - 8 - 57, 3);
    const std::string image = PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", data) + IEND;
    ASSERT_EQ(image.size(), 10 * PAGE - 8);
    write_file(disk.path() / "a.png", image);
    fs::create_hard_link(disk.path() / "a.png", disk.path() / "b.png");
    ProcessResult result = run_kavrel({"a.png"}, disk.path());
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.output, "Reading file a.png\n" + progress_of(image) + "File Copying Error!\n");
    EXPECT_TRUE(same_bytes(read_file(disk.path() / "b.png"), image));
    EXPECT_EQ(directory_entries(disk.path()), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST(KavrelFailures, FullDiskMidPassAndNoInodeLeft)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    // Larger than the temporary file's stream buffer, so that the disk fills
    // while the pass is still writing, not at the last flush.
    const std::string large = write_png({.width = 700, .height = 600, .color_type = 2});
    ASSERT_GT(large.size(), 1'200'000u);
    const std::string small = write_png({});
    const struct {
        const char* name;
        std::string image;
        std::size_t disk_bytes;
        std::string options;
        std::string message;
    } cases[] = {
        {"the disk fills mid-pass", large, large.size() + 400'000, "",
         "Temp File writing Error!\n"},
        // The root directory and pic.png take both inodes.
        {"no inode for the temporary file", small, 300'000, ",nr_inodes=2",
         "Temp File creation Error!\n"},
    };
    for (const auto& c : cases) {
        ScratchDirectory scratch;
        SmallDisk disk(scratch / "disk", c.disk_bytes, c.options);
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        write_file(disk.path() / "pic.png", c.image);
        ProcessResult result = run_kavrel({"pic.png"}, disk.path());
        EXPECT_EQ(result.status, 255) << c.name;
        ASSERT_GE(result.output.size(), c.message.size()) << c.name;
        EXPECT_EQ(result.output.substr(result.output.size() - c.message.size()), c.message)
            << c.name;
        EXPECT_TRUE(same_bytes(read_file(disk.path() / "pic.png"), c.image)) << c.name;
        EXPECT_EQ(directory_entries(disk.path()), std::vector<std::string>{"pic.png"}) << c.name;
    }
}

// The failure status means that the file is as it was, also when all that
// failed is the progress output; and a closed standard descriptor must not let
// that output into the result.
TEST(KavrelFailures, LostOutputLeavesTheFileAsItWas)
{
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* redirections;  // for sh, which then runs kavrel in its place
        int status;
    } cases[] = {
        {">/dev/full", 255},
        {">&-", 255},
        {"<&- >&-", 255},
        {"<&- >&- 2>&-", 255},
        {"<&- 2>&- >/dev/null", 0},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        write_file(scratch / "pic.png", image);
        ProcessOptions options;
        options.working_directory = scratch.path();
        options.unset_environment = {"KAVREL_KEY"};
        const std::string script = std::string("exec \"$0\" pic.png ") + c.redirections;
        ProcessResult result = run_program({"/bin/sh", "-c", script, KAVREL}, options);
        EXPECT_EQ(result.status, c.status) << c.redirections;
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"),
                               c.status == 0 ? scrambled_form(image) : image))
            << c.redirections;
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"})
            << c.redirections;
    }
}

// ---------------------------------------------------------------------------

TEST(KavrelPlaces, ExistingKavrelTmpIsNeverTouched)
{
    const std::string image = write_png({});
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "kavrel.tmp is a symbolic link" : "kavrel.tmp is a file");
        ScratchDirectory scratch;
        fs::create_directory(scratch / "elsewhere");
        write_file(scratch / "elsewhere" / "victim", "someone's data");
        if (as_link)
            fs::create_symlink("elsewhere/victim", scratch / "kavrel.tmp");
        else
            write_file(scratch / "kavrel.tmp", "the user's own file");
        write_file(scratch / "pic.png", image);
        ProcessResult result = run_kavrel({"pic.png"}, scratch.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(scratch / "pic.png").substr(33, 16), MARKER);
        EXPECT_EQ(directory_entries(scratch.path()),
                  (std::vector<std::string>{"elsewhere", "kavrel.tmp", "pic.png"}));
        EXPECT_TRUE(same_bytes(read_file(scratch / "elsewhere" / "victim"), "someone's data"));
        if (as_link) {
            EXPECT_EQ(fs::read_symlink(scratch / "kavrel.tmp"), "elsewhere/victim");
        } else {
            EXPECT_TRUE(same_bytes(read_file(scratch / "kavrel.tmp"), "the user's own file"));
        }
    }
}

// Whatever the road, the run works in the folder of the file and leaves
// nothing there or in the working folder: its temporary file renamed or
// removed, the copy of the original (made where another program holds the
// file open and no lease can be had) removed, all by the folder held open.
TEST(KavrelPlaces, FileInAnotherDirectoryIsReplacedThere)
{
    const std::string image = write_png({.with_text = true});
    const struct {
        const char* name;
        std::string bytes;
        bool hard_linked;
        bool held_open;  // by the test, as an editor would
        int status;
    } cases[] = {
        {"replaced by rename", image, false, false, 0},
        {"not a PNG file: the temporary file removed", "notes", false, false, 255},
        {"rewritten in place", image, true, false, 0},
        {"rewritten in place beside a copy of the original", image, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        fs::create_directory(scratch / "work");
        fs::create_directory(scratch / "images");
        write_file(scratch / "images" / "pic.png", c.bytes);
        std::vector<std::string> names = {"pic.png"};
        if (c.hard_linked) {
            fs::create_hard_link(scratch / "images" / "pic.png", scratch / "images" / "same.png");
            names.push_back("same.png");
        }
        Descriptor reader(c.held_open ? open((scratch / "images" / "pic.png").c_str(),
                                             O_RDONLY | O_CLOEXEC)
                                      : -1);
        ProcessResult result = run_kavrel({"../images/pic.png"}, scratch / "work");
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(result.output.starts_with("Reading file ../images/pic.png\n")) << result.output;
        if (c.status == 0) {
            EXPECT_EQ(result.output, "Reading file ../images/pic.png\n" + progress_of(image));
            EXPECT_EQ(read_file(scratch / "images" / "pic.png").substr(33, 16), MARKER);
        }
        EXPECT_TRUE(directory_entries(scratch / "work").empty());
        EXPECT_EQ(directory_entries(scratch / "images"), names);
    }
}

// A file in the root folder ("/" inside a chroot): its folder is "/", and the
// temporary file "/kavrel.tmp.*", on both roads.
TEST(KavrelPlaces, FileInTheRootFolder)
{
    if (!running_as_root())
        GTEST_SKIP() << "chroot needs root";
    const std::string image = write_png({.with_text = true});
    for (bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "two names: rewritten in place"
                                 : "one name: replaced by rename");
        ScratchDirectory scratch;
        fs::copy_file(KAVREL, scratch / "kavrel");
        write_file(scratch / "pic.png", image);
        if (hard_linked)
            fs::create_hard_link(scratch / "pic.png", scratch / "same.png");
        if (run_program({"/usr/sbin/chroot", scratch.path().string(), "/kavrel", "-v"}).status != 0)
            GTEST_SKIP() << "kavrel does not run alone in a chroot: not linked statically here";
        ProcessResult result =
            run_program({"/usr/sbin/chroot", scratch.path().string(), "/kavrel", "/pic.png"});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(read_file(scratch / "pic.png").substr(33, 16), MARKER);
        std::vector<std::string> names = {"kavrel", "pic.png"};
        if (hard_linked)
            names.push_back("same.png");
        EXPECT_EQ(directory_entries(scratch.path()), names);
    }
}

TEST(KavrelPlaces, SymbolicLinkStaysAndItsTargetIsReplaced)
{
    ScratchDirectory scratch;
    fs::create_directory(scratch / "images");
    const std::string image = write_png({});
    write_file(scratch / "images" / "pic.png", image);
    fs::create_symlink("images/pic.png", scratch / "link.png");
    ProcessResult first = run_kavrel({"link.png"}, scratch.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(fs::is_symlink(scratch / "link.png"));
    EXPECT_EQ(fs::read_symlink(scratch / "link.png"), "images/pic.png");
    EXPECT_EQ(read_file(scratch / "images" / "pic.png").substr(33, 16), MARKER);
    EXPECT_EQ(directory_entries(scratch.path()), (std::vector<std::string>{"images", "link.png"}));
    EXPECT_EQ(directory_entries(scratch / "images"), std::vector<std::string>{"pic.png"});
    EXPECT_EQ(run_kavrel({"link.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "images" / "pic.png"), image));
}

TEST(KavrelPlaces, HardLinkedFileIsRewrittenForEveryName)
{
    ScratchDirectory scratch;
    const std::string image = write_png({.color_type = 6, .idat_size = 200});
    write_file(scratch / "a.png", image);
    fs::create_hard_link(scratch / "a.png", scratch / "b.png");
    ProcessResult first = run_kavrel({"a.png"}, scratch.path());
    EXPECT_EQ(first.status, 0);
    const std::string scrambled = read_file(scratch / "b.png");
    EXPECT_EQ(scrambled.substr(33, 16), MARKER);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), scrambled));
    EXPECT_EQ(fs::hard_link_count(scratch / "a.png"), 2u);
    EXPECT_EQ(directory_entries(scratch.path()), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(run_kavrel({"b.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), image));
}

// The set-user-ID, set-group-ID and sticky bits too: as root on another user's
// file, and as the owner, who belongs to the file's group.
TEST(KavrelPlaces, PermissionsAndOwnerAreKept)
{
    constexpr uid_t OWNER = 2001;
    constexpr gid_t GROUP = 3000;
    std::vector<std::vector<std::string>> runners = {{}};
    if (running_as_root())
        runners.push_back(as_user(OWNER, OWNER, {GROUP}));
    for (const std::vector<std::string>& runner : runners) {
        for (mode_t mode : {0640, 04755, 02755, 01644, 06750}) {
            SCOPED_TRACE((runner.empty() ? "as the test's user, mode " : "as the owner, mode ") +
                         std::to_string(mode));
            ScratchDirectory scratch;
            const fs::path file = scratch / "pic.png";
            write_file(file, write_png({}));
            if (running_as_root()) {
                ASSERT_EQ(chown(scratch.path().c_str(), OWNER, GROUP), 0);
                ASSERT_EQ(chown(file.c_str(), OWNER, GROUP), 0);
            }
            ASSERT_EQ(chmod(file.c_str(), mode), 0);
            struct stat before = {};
            ASSERT_EQ(stat(file.c_str(), &before), 0);
            std::vector<std::string> command = runner;
            command.insert(command.end(), {KAVREL, "pic.png"});
            ProcessOptions options;
            options.working_directory = scratch.path();
            options.unset_environment = {"KAVREL_KEY"};
            EXPECT_EQ(run_program(command, options).status, 0);
            struct stat after = {};
            ASSERT_EQ(stat(file.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(read_file(file).substr(33, 16), MARKER);
        }
    }
}

// ---------------------------------------------------------------------------

// What a refused restore prints after the progress lines.
const std::string KEY_MISMATCH =
    "Key Error!\nThe image data does not fit this key: set KAVREL_KEY to the key that scrambled "
    "it; -f restores it anyway\n";

// The environment that sets KAVREL_KEY to `key`; "" stands for the built-in key.
std::vector<std::string> key_setting(const std::string& key)
{
    if (key.empty())
        return {};
    return {"KAVREL_KEY=" + key};
}

TEST(KavrelKey, KeyFromTheEnvironmentScramblesAndRestores)
{
    ScratchDirectory scratch;
    const std::string image = write_png({.idat_size = 300});
    write_file(scratch / "pic.png", image);
    const Key key = {0x01, 0x23, 0xAB, 0xCD};
    ProcessResult first = run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abCD"});
    EXPECT_EQ(first.status, 0);
    const std::string scrambled = read_file(scratch / "pic.png");
    const std::vector<ParsedChunk> before = parse_chunks(image);
    const std::vector<ParsedChunk> after = parse_chunks(scrambled);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 1; i < before.size(); ++i) {
        if (before[i].type == "IDAT") {
            EXPECT_EQ(after[i + 1].data, with_key(before[i].data, key));
        }
    }
    EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123ABCD"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
}

// A key that differs in any of its bytes, the built-in one included, is
// refused before the file is touched; the right one then restores it.
TEST(KavrelKey, AnotherKeyIsRefusedAndTheFileKept)
{
    const ImageSpec specs[] = {
        // Noise, which zlib stores as it is; then images that it compresses.
        {.width = 40, .height = 30, .color_type = 2, .idat_size = 300},
        {.width = 64, .height = 48, .color_type = 0, .idat_size = 500, .smooth = true},
        {.width = 30, .height = 30, .bit_depth = 4, .color_type = 3, .interlace = 1,
         .smooth = true},
        {.width = 20, .height = 20, .bit_depth = 16, .color_type = 6, .idat_size = 1024,
         .smooth = true},
    };
    const struct {
        std::string scrambled_with;  // "" for the built-in key
        std::string restored_with;
    } keys[] = {
        {"0123abcd", ""},
        {"", "0123abcd"},
        {"0123abcd", "0023abcd"},  // key byte 0 alone differs
        {"0123abcd", "0133abcd"},  // key byte 1 alone
        {"0123abcd", "0123aacd"},  // key byte 2 alone
        {"0123abcd", "0123abcc"},  // key byte 3 alone
        {"0123abcd", "012389ef"},  // key bytes 2 and 3
    };
    ScratchDirectory scratch;
    for (const ImageSpec& wanted : specs) {
        const std::string original = write_png(wanted);
        for (const auto& k : keys) {
            SCOPED_TRACE("color type " + std::to_string(wanted.color_type) + ", scrambled with \"" +
                         k.scrambled_with + "\", restored with \"" + k.restored_with + "\"");
            write_file(scratch / "pic.png", original);
            ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), key_setting(k.scrambled_with)).status,
                      0);
            const std::string scrambled = read_file(scratch / "pic.png");
            ProcessResult refused =
                run_kavrel({"pic.png"}, scratch.path(), key_setting(k.restored_with));
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file pic.png\n" + progress_of(scrambled) + KEY_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
            EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
            EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), key_setting(k.scrambled_with)).status,
                      0);
            EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), original));
        }
    }
}

// The image data is one stream across its IDAT chunks, while the key starts
// afresh in each: an empty or a one-byte first chunk is judged with the rest,
// and a key wrong only in bytes that the first chunks never take (chunks of 2
// bytes take key bytes 0 and 1 alone) is refused all the same.
TEST(KavrelKey, ShortFirstIdatChunksAreJudgedWithTheRest)
{
    // The header and the joined image data of a real image.
    auto parts_of = [](const std::string& made) {
        std::pair<std::string, std::string> parts;
        for (const ParsedChunk& parsed : parse_chunks(made)) {
            if (parsed.type == "IHDR")
                parts.first = chunk("IHDR", parsed.data);
            if (parsed.type == "IDAT")
                parts.second += parsed.data;
        }
        return parts;
    };
    const auto small =
        parts_of(write_png({.width = 30, .height = 20, .color_type = 0, .smooth = true}));
    const auto large =
        parts_of(write_png({.width = 300, .height = 200, .color_type = 0, .smooth = true}));
    ASSERT_GT(small.second.size(), 20u);
    ASSERT_GT(large.second.size(), 3u * 4096);
    // The image with its data cut into IDAT chunks of these lengths, the rest in one more.
    auto image_with = [](const std::pair<std::string, std::string>& parts,
                         const std::vector<std::size_t>& lengths) {
        std::string image = PNG_SIGNATURE_BYTES + parts.first;
        std::size_t at = 0;
        for (std::size_t length : lengths) {
            image += chunk("IDAT", parts.second.substr(at, length));
            at += length;
        }
        image += chunk("IDAT", parts.second.substr(at));
        image += IEND;
        return image;
    };
    const struct {
        const char* name;
        std::string image;
        std::string wrong_key;  // "" for the built-in one
    } cases[] = {
        {"an empty first IDAT chunk", image_with(small, {0}), ""},
        {"a first IDAT chunk of one byte", image_with(small, {1}), ""},
        {"IDAT chunks of 1, 0, 1, 2 and 3 bytes first", image_with(small, {1, 0, 1, 2, 3}), ""},
        {"the first 4 KiB in chunks of 2 bytes, a key wrong in bytes 2 and 3",
         image_with(large, std::vector<std::size_t>(2048, 2)), "01230000"},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& image = c.image;
        const DecodedPng decoded = decode_png(image);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        write_file(scratch / "pic.png", image);
        ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 0);
        const std::string scrambled = read_file(scratch / "pic.png");
        ProcessResult refused = run_kavrel({"pic.png"}, scratch.path(), key_setting(c.wrong_key));
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(refused.output, "Reading file pic.png\n" + progress_of(scrambled) + KEY_MISMATCH);
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
        EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
    }
}

// What a refused restore prints when the marker carries another key's check value.
const std::string KEY_VALUE_MISMATCH =
    "Key Error!\nThe file was scrambled with another key: set KAVREL_KEY to that key; -f would "
    "restore it broken\n";

// A real image with its data damaged before it was ever scrambled, its CRCs
// made right again: `damage` rewrites the joined image data.
std::string with_damaged_image_data(const std::string& image,
                                    const std::function<void(std::string&)>& damage)
{
    std::string data;
    std::string result = PNG_SIGNATURE_BYTES;
    const std::vector<ParsedChunk> chunks = parse_chunks(image);
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type == "IDAT")
            data += parsed.data;
    }
    damage(data);
    bool data_written = false;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type != "IDAT")
            result += chunk(parsed.type, parsed.data);
        else if (!data_written)
            result += chunk("IDAT", data);
        data_written = data_written || parsed.type == "IDAT";
    }
    return result;
}

// Image data that did not start as PNG image data does before it was ever
// scrambled (damaged, or never zlib): the marker says so and carries the
// key's check value, so the right key restores it without -f, and another
// key is refused.
TEST(KavrelKey, DamagedOriginalIsRestoredWithTheRightKeyAndRefusedWithAnother)
{
    const std::string real =
        write_png({.width = 30, .height = 20, .color_type = 0, .smooth = true});
    const std::string stream = compressed(std::string(2, '\0'));
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"image data that never was zlib", PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", "abcd") +
                                               chunk("IDAT", random_bytes(300, 4)) + IEND},
        {"a stream that the file ends before",
         PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", stream.substr(0, stream.size() - 1)) + IEND},
        {"a short stream with a wrong Adler-32",
         PNG_SIGNATURE_BYTES + IHDR +
             chunk("IDAT", stream.substr(0, stream.size() - 1) +
                               static_cast<char>(stream.back() ^ 1)) +
             IEND},
        {"a first row of filter type 5",
         PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", compressed(std::string("\5\0", 2))) + IEND},
        {"a real image whose zlib header was damaged",
         with_damaged_image_data(real, [](std::string& data) { data[1] ^= 0x01; })},
        {"a real image whose deflate data was damaged early",
         with_damaged_image_data(real, [](std::string& data) { data[2] ^= 0x06; })},
        {"a real image with its image data cut to half",
         with_damaged_image_data(real, [](std::string& data) { data.resize(data.size() / 2); })},
    };
    const std::string wrong_keys[] = {"", "0023abcd", "0123abcc", "012389ef", "ffffffff"};
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& original = c.image;
        // libpng, too, would not show it.
        ASSERT_FALSE(decode_png(original).ok);
        write_file(scratch / "x.png", original);
        ProcessResult first = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.output, "Reading file x.png\n" + progress_of(original));
        const Key key = {0x01, 0x23, 0xAB, 0xCD};
        const std::string scrambled = read_file(scratch / "x.png");
        EXPECT_TRUE(same_bytes(scrambled, scrambled_form(original, unchecked_marker(key), key)));

        for (const std::string& wrong : wrong_keys) {
            SCOPED_TRACE("restored with \"" + wrong + "\"");
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path(), key_setting(wrong));
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(scrambled) + KEY_VALUE_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), scrambled));
            EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"x.png"});
        }
        ProcessResult restored = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.output, "Reading file x.png\n" + progress_of(scrambled));
        EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), original));
    }

    // -f restores even with the wrong key, as the user asked: the data then
    // carries both keys.
    const std::string& original = cases[0].image;
    write_file(scratch / "x.png", original);
    ASSERT_EQ(run_kavrel({"x.png"}, scratch.path()).status, 0);
    ProcessResult forced = run_kavrel({"-f", "x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
    EXPECT_EQ(forced.status, 0);
    const std::vector<ParsedChunk> before = parse_chunks(original);
    const std::vector<ParsedChunk> after = parse_chunks(read_file(scratch / "x.png"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[1].data,
              with_key(with_key(before[1].data, DEFAULT_KEY), {0x01, 0x23, 0xAB, 0xCD}));
}

// Files scrambled before the marker had other forms ("mac?", IDAT data alone)
// restore as they always did: byte for byte with the right key, frames that
// were never scrambled left as they are, and image data that does not fit
// the key only with -f.
TEST(KavrelKey, FilesScrambledTheOldWayRestoreAsBefore)
{
    const std::string real =
        write_png({.width = 40, .height = 30, .color_type = 2, .smooth = true});
    const std::vector<ParsedChunk> chunks = parse_chunks(real);
    // The same image with one more frame after it, in fdAT chunks: frames that
    // earlier versions left in the clear.
    std::string animation = PNG_SIGNATURE_BYTES + chunk("IHDR", chunks[0].data);
    animation += chunk("acTL", be32(2) + be32(0));
    animation += chunk("fcTL", be32(0) + chunks[0].data.substr(0, 8) + std::string(8, '\0') +
                                   std::string("\0\1\0\1\0\0", 6));
    std::string frame_data;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type == "IDAT") {
            animation += chunk("IDAT", parsed.data);
            frame_data += parsed.data;
        }
    }
    animation += chunk("fcTL", be32(1) + chunks[0].data.substr(0, 8) + std::string(8, '\0') +
                                   std::string("\0\1\0\1\0\0", 6));
    animation += chunk("fdAT", be32(2) + frame_data.substr(0, 100));
    animation += chunk("fdAT", be32(3) + frame_data.substr(100));
    animation += IEND;
    const std::string hand_built = PNG_SIGNATURE_BYTES + IHDR + chunk("IDAT", "abcd") +
                                   chunk("IDAT", random_bytes(300, 4)) + IEND;

    const struct {
        const char* name;
        std::string original;
        bool needs_force;
    } cases[] = {
        {"a still image", real, false},
        {"an animation, its frames in the clear", animation, false},
        {"image data that never was zlib", hand_built, true},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_form = scrambled_form(c.original, MARKER);
        write_file(scratch / "x.png", old_form);
        if (c.needs_force) {
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path());
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(old_form) + KEY_MISMATCH);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), old_form));
        } else {
            // A wrong key is still refused by the image data.
            ProcessResult refused = run_kavrel({"x.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"});
            EXPECT_EQ(refused.status, 255);
            EXPECT_EQ(refused.output,
                      "Reading file x.png\n" + progress_of(old_form) + KEY_MISMATCH);
        }
        ProcessResult restored =
            run_kavrel(c.needs_force ? std::vector<std::string>{"--force", "x.png"}
                                     : std::vector<std::string>{"x.png"},
                       scratch.path());
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.output, "Reading file x.png\n" + progress_of(old_form));
        EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), c.original));
    }
}

// ---------------------------------------------------------------------------
// Animations: every frame's data is hidden, not the default image's alone.

// Whether libpng shows any frame of `animation`, each taken as a still image.
std::size_t frames_libpng_shows(const std::string& animation)
{
    std::size_t shown = 0;
    for (const std::string& frame : frames_as_images(animation))
        shown += decode_png(frame).ok ? 1 : 0;
    return shown;
}

TEST(KavrelFrames, EveryFrameIsHiddenAndComesBackWhole)
{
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
    const std::string wrong_keys[] = {"0023abcd", "0123abcc", "012389ef", "a73c5ed1"};
    const Key key = {0x01, 0x23, 0xAB, 0xCD};
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = write_animation(c.wanted);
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
    fs::remove(scratch / "b.png");

    // An animation whose image data was damaged before it was scrambled: the
    // right key restores it all the same, frames included.
    std::string damaged = write_animation(cases[0].wanted);
    damaged = with_damaged_image_data(damaged, [](std::string& data) { data[0] ^= 0x01; });
    write_file(scratch / "a.png", damaged);
    ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
    const std::string scrambled = read_file(scratch / "a.png");
    EXPECT_TRUE(same_bytes(scrambled, scrambled_form(damaged, unchecked_frames_marker())));
    EXPECT_EQ(run_kavrel({"a.png"}, scratch.path(), {"KAVREL_KEY=0123abcd"}).status, 255);
    EXPECT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), damaged));
}

// The marker of another form is written over the first one in the temporary
// file once the pass is over. A disk that fails that write leaves the file as
// it was: a file replaced with the first marker would refuse its right key.
TEST(KavrelFrames, FailedMarkerWriteLeavesTheFileAsItWas)
{
    const std::vector<std::string> failing = under_strace("pwrite64:error=EIO");
    if (failing.empty())
        GTEST_SKIP() << "strace is missing or may not trace here";
    const std::string animation = write_animation(
        {.canvas = {.width = 12, .height = 8, .smooth = true}, .frames = {{12, 8}, {4, 4, 2, 2}}});
    const std::string still = write_png({.width = 12, .height = 8, .smooth = true});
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
        std::vector<std::string> command = failing;
        command.insert(command.end(), {KAVREL, "x.png"});
        ProcessOptions options;
        options.working_directory = scratch.path();
        options.unset_environment = {"KAVREL_KEY"};
        ProcessResult result = run_program(command, options);
        if (c.patched) {
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.output,
                      "Reading file x.png\n" + progress_of(c.image) + "Temp File writing Error!\n");
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), c.image));
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(same_bytes(read_file(scratch / "x.png"), scrambled_form(c.image)));
        }
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"x.png"});
    }
}

const std::string PYTHON = "/usr/bin/python3";

// Pillow's view of a file: one line per frame it reaches, "<index> ok <hash
// of its pixels>" or "<index> error".
std::string pillow_frames(const fs::path& file)
{
    return run_program({PYTHON, PILLOW_ANIMATION_SCRIPT, "frames", file.string()}).output;
}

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
            ASSERT_EQ(std::count(frames.begin(), frames.end(), '\n'), 4) << frames;
            ASSERT_EQ(frames.find("error"), std::string::npos) << frames;

            ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
            const std::string hidden = pillow_frames(file);
            EXPECT_EQ(hidden.find(" ok "), std::string::npos) << hidden;
            EXPECT_EQ(read_file(file).substr(33, 16), frames_marker());

            ASSERT_EQ(run_kavrel({"a.png"}, scratch.path()).status, 0);
            EXPECT_TRUE(same_bytes(read_file(file), original));
            EXPECT_EQ(pillow_frames(file), frames);
        }
    }
}

TEST(KavrelKey, MalformedKeyOpensNothing)
{
    ScratchDirectory scratch;
    const std::string image = write_png({});
    write_file(scratch / "pic.png", image);
    for (const char* setting : {"", "0123456", "012345678", "0123456g", "0x123456", " 1234567"}) {
        ProcessResult result =
            run_kavrel({"pic.png"}, scratch.path(), {std::string("KAVREL_KEY=") + setting});
        EXPECT_EQ(result.status, 255) << '"' << setting << '"';
        EXPECT_EQ(result.output, "Key Error!\n") << '"' << setting << '"';
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// ---------------------------------------------------------------------------
// kavrel keeps viewers off an image; it keeps no secret. Its manual page and
// README say that the key can be read back from the scrambled file alone: if
// this ever stops working, they need another look.

std::string hex_of(const Key& key)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
    return text;
}

// zlib's inflate, reset for every stream it is asked about.
class Inflater {
public:
    Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Whether `size` bytes at `data` can begin PNG image data: zlib takes
    // them, and the first byte out, the filter type of the first row, is 0
    // to 4. With `whole`, also whether they are the whole stream, its
    // Adler-32 right.
    bool takes(std::uint8_t* data, std::size_t size, bool whole)
    {
        if (!ok_ || inflateReset(&stream_) != Z_OK)
            return false;
        stream_.next_in = data;
        stream_.avail_in = static_cast<uInt>(size);
        bool first = true;
        for (;;) {
            stream_.next_out = rows_.data();
            stream_.avail_out = static_cast<uInt>(rows_.size());
            int result = inflate(&stream_, Z_NO_FLUSH);
            if (first && stream_.avail_out < rows_.size()) {
                first = false;
                if (rows_[0] > 4)
                    return false;
            }
            if (result == Z_STREAM_END)
                return true;
            if (result != Z_OK)
                return !whole && result == Z_BUF_ERROR;
            if (stream_.avail_in == 0 && stream_.avail_out > 0)
                return !whole;
        }
    }

private:
    z_stream stream_ = {};
    bool ok_ = false;
    std::array<std::uint8_t, 65536> rows_ = {};
};

// The 32 pairs of bytes that PNG image data can begin with: deflate (method
// 8), a window of at most 32 KiB, no preset dictionary, check bits. Those of
// zlib's default level come first: most files are written at it.
std::vector<std::array<std::uint8_t, 2>> zlib_headers()
{
    std::vector<std::array<std::uint8_t, 2>> headers;
    for (int cmf = 0x78; cmf >= 0x08; cmf -= 0x10) {
        for (int flg = 0; flg < 256; ++flg) {
            if ((flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0)
                headers.push_back({static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)});
        }
    }
    std::stable_partition(headers.begin(), headers.end(),
                          [](const std::array<std::uint8_t, 2>& h) { return h[1] >> 6 == 2; });
    return headers;
}

// The key of a scrambled file, found from that file alone, as KAVREL_KEY
// takes it; "" when none is found. Restored, the image data begins with one
// of the zlib headers, which gives key bytes 0 and 1. For each, of the 65536
// values of key bytes 2 and 3, one under which zlib takes the first 16 bytes
// is tried on the whole image data, and the first under which it all
// inflates is the key.
std::string recovered_key(const std::string& scrambled)
{
    // The image data, and the key byte that each of its bytes was combined
    // with: the key starts afresh in every IDAT chunk.
    const std::vector<ParsedChunk> chunks = parse_chunks(scrambled);
    std::vector<std::uint8_t> data;
    std::vector<std::size_t> key_index;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type != "IDAT")
            continue;
        for (std::size_t i = 0; i < parsed.data.size(); ++i) {
            data.push_back(static_cast<std::uint8_t>(parsed.data[i]));
            key_index.push_back(i % 4);
        }
    }
    constexpr std::size_t PROBE = 16;
    auto first_idat = std::find_if(chunks.begin(), chunks.end(),
                                   [](const ParsedChunk& c) { return c.type == "IDAT"; });
    if (first_idat == chunks.end() || first_idat->data.size() < PROBE)
        return "";  // not met here: the test's images start with a longer chunk
    Inflater inflater;
    std::array<std::uint8_t, PROBE> probe;
    std::vector<std::uint8_t> restored(data.size());
    for (const auto& [cmf, flg] : zlib_headers()) {
        Key key = {static_cast<std::uint8_t>(data[0] ^ cmf),
                   static_cast<std::uint8_t>(data[1] ^ flg), 0, 0};
        for (unsigned rest = 0; rest < 65536; ++rest) {
            key[2] = static_cast<std::uint8_t>(rest >> 8);
            key[3] = static_cast<std::uint8_t>(rest);
            for (std::size_t i = 0; i < PROBE; ++i)
                probe[i] = data[i] ^ key[i % 4];
            if (!inflater.takes(probe.data(), probe.size(), false))
                continue;
            for (std::size_t i = 0; i < data.size(); ++i)
                restored[i] = data[i] ^ key[key_index[i]];
            if (inflater.takes(restored.data(), restored.size(), true))
                return hex_of(key);
        }
    }
    return "";
}

TEST(KavrelKey, AnyKeyIsReadBackFromTheScrambledFileAlone)
{
    const ImageSpec specs[] = {
        {.width = 48, .height = 32, .color_type = 0, .smooth = true},
        {.width = 40, .height = 30, .color_type = 2, .idat_size = 700},
        {.width = 50, .height = 20, .color_type = 3, .with_text = true, .smooth = true},
        {.width = 33, .height = 17, .color_type = 6, .interlace = 1, .smooth = true},
        {.width = 24, .height = 24, .bit_depth = 16, .color_type = 4, .idat_size = 512,
         .smooth = true},
        {.width = 64, .height = 64, .bit_depth = 1, .color_type = 0, .interlace = 1},
    };
    std::mt19937 random(2024);
    ScratchDirectory scratch;
    for (const ImageSpec& wanted : specs) {
        const std::string original = write_png(wanted);
        const DecodedPng pixels = decode_png(original);
        ASSERT_TRUE(pixels.ok) << pixels.error;
        for (int round = 0; round < 4; ++round) {
            Key key;
            for (std::uint8_t& byte : key)
                byte = static_cast<std::uint8_t>(random());
            const std::string setting = "KAVREL_KEY=" + hex_of(key);
            SCOPED_TRACE("color type " + std::to_string(wanted.color_type) + ", " + setting);
            write_file(scratch / "pic.png", original);
            ASSERT_EQ(run_kavrel({"pic.png"}, scratch.path(), {setting}).status, 0);

            const std::string found = recovered_key(read_file(scratch / "pic.png"));
            EXPECT_EQ(found, hex_of(key))
                << "the manual page and README say that the key can be read back from the "
                   "scrambled file: they need another look";
            EXPECT_EQ(run_kavrel({"pic.png"}, scratch.path(), {"KAVREL_KEY=" + found}).status, 0);
            const std::string restored = read_file(scratch / "pic.png");
            EXPECT_TRUE(same_bytes(restored, original));
            const DecodedPng decoded = decode_png(restored);
            ASSERT_TRUE(decoded.ok) << decoded.error;
            EXPECT_EQ(decoded.pixels, pixels.pixels);
        }
    }
}

// ---------------------------------------------------------------------------

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP,
// which cannot be caught, and the faults of the program's own code.
std::vector<int> ending_signals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2,
                                SIGPIPE, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        signals.push_back(signal_number);
    return signals;
}

TEST(KavrelSignals, SignalRemovesTheTemporaryFileAndEndsTheRun)
{
    // Far more progress lines than a pipe holds.
    const std::string image = image_of_many_chunks(16 * 1024, 64);
    ScratchDirectory scratch;
    fs::create_directory(scratch / "images");
    write_file(scratch / "images" / "big.png", image);

    // SIGPIPE comes from the reader of the output going away, as with `| head`.
    for (int signal_number : ending_signals()) {
        SCOPED_TRACE(strsignal(signal_number));
        KavrelRun run(scratch.path(), "images/big.png", true);
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        // Mid-pass: the temporary file exists, beside the file and private.
        std::vector<std::string> entries = directory_entries(scratch / "images");
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], "big.png");
        EXPECT_EQ(entries[1].rfind("kavrel.tmp", 0), 0u) << entries[1];
        EXPECT_EQ(fs::status(scratch / "images" / entries[1]).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"images"});

        if (signal_number == SIGPIPE)
            run.close_output();
        else
            run.send(signal_number);
        int status = run.wait();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(directory_entries(scratch / "images"), std::vector<std::string>{"big.png"});
        EXPECT_TRUE(same_bytes(read_file(scratch / "images" / "big.png"), image));
        if (HasFailure())
            break;  // one signal that fails tells enough
    }
}

// nohup leaves SIGHUP ignored, a shell's background job SIGINT and SIGQUIT:
// the run then goes on to its end.
TEST(KavrelSignals, SignalIgnoredAtStartStaysIgnored)
{
    const std::string image = image_of_many_chunks(8 * 1024, 256);
    const std::string scrambled = scrambled_form(image, unchecked_marker());
    ScratchDirectory scratch;
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file(scratch / "pic.png", image);
        KavrelRun run(scratch.path(), "pic.png",
                      {.output_to_pipe = true, .ignored_signals = {signal_number}});
        ASSERT_TRUE(run.wait_for("Chunk:", 5));
        run.send(signal_number);
        EXPECT_EQ(run.read_to_end(), "Reading file pic.png\n" + progress_of(image));
        int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// A file size limit (ulimit -f) ends the run by SIGXFSZ as the temporary file
// outgrows it, and the signal removes it.
TEST(KavrelSignals, FileSizeLimitLeavesTheFileAsItWas)
{
    const std::string image = image_of_many_chunks(1024, 512);
    ASSERT_GT(image.size(), 400'000u);
    ScratchDirectory scratch;
    write_file(scratch / "pic.png", image);
    ProcessOptions options;
    options.working_directory = scratch.path();
    options.unset_environment = {"KAVREL_KEY"};
    // Blocks of 512 bytes: 64 KiB, less than the result.
    ProcessResult result =
        run_program({"/bin/sh", "-c", "ulimit -f 128 && exec \"$0\" pic.png", KAVREL}, options);
    EXPECT_EQ(result.status, 128 + SIGXFSZ);
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
}

}  // namespace
