// The three tools named a file that is not an ordinary one: devices, links
// that lead nowhere, a file they may not read, FIFOs with a writer that
// holds them open, and chunks that declare up to 4 GiB of data. Each tool
// must end with its own message and status, and change nothing.
#include "tests/accent_oracle.h"
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string GLYVO = GLYVO_PROGRAM;
const std::string LUMVEX = LUMVEX_PROGRAM;
const std::string KAVREL = KAVREL_PROGRAM;
// A run that waits for input that never comes ends with 124 instead of hanging the suite.
const std::string TIMEOUT = "/usr/bin/timeout";

const std::string IHDR = chunk("IHDR", ihdr_data(16, 9, 8, 2));
const std::string IEND = chunk("IEND", "");
const std::string HEADER = "PNG Image Header: Size 16 x 9\nBitDepth 8, ColorType 2 (rgb)\n"
                           "Compression 0, Filter 0, Interlace 0\n";

// The whole command, run as an unprivileged user when the test is root, so
// that permissions count and no device can be replaced. Empty when that is
// not possible.
std::vector<std::string> unprivileged(std::vector<std::string> command)
{
    if (geteuid() != 0)
        return command;
    if (access(SETPRIV.c_str(), X_OK) != 0)
        return {};
    command.insert(command.begin(), {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"});
    return command;
}

struct Expected {
    std::string output;  // lumvex and kavrel: after "Reading file ...\n"
    int status;
};

TEST(SpecialFiles, DevicesDanglingLinksAndUnreadableFiles)
{
    if (unprivileged({GLYVO}).empty())
        GTEST_SKIP() << "running as root without " << SETPRIV
                     << ": cannot run the tools as an unprivileged user";
    ScratchDirectory scratch;
    // The unprivileged user must reach the files, and only be refused the one
    // it may not read.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    fs::create_symlink("nowhere.png", scratch / "dangling.png");
    fs::create_symlink("loop-b.png", scratch / "loop-a.png");
    fs::create_symlink("loop-a.png", scratch / "loop-b.png");
    const std::string image = write_png({});
    write_file(scratch / "unreadable.png", image);
    ASSERT_EQ(chmod((scratch / "unreadable.png").c_str(), 0), 0);
    if (geteuid() != 0 && access((scratch / "unreadable.png").c_str(), R_OK) == 0)
        GTEST_SKIP() << "this user may read a file of mode 000";

    const struct {
        std::string name;
        bool glyvo_ends;  // glyvo reads /dev/zero forever, as it should
        Expected glyvo, lumvex, kavrel;
    } cases[] = {
        {"/dev/null", true, {"", 0}, {"Not a png file!\n", 255}, {"File Copying Error!\n", 255}},
        {"/dev/zero", false, {}, {"Not a png file!\n", 255}, {"File Copying Error!\n", 255}},
        {"dangling.png", true, {"", 255}, {"File Error!\n", 255}, {"File Error!\n", 255}},
        {"loop-a.png", true, {"", 255}, {"File Error!\n", 255}, {"File Error!\n", 255}},
        {"unreadable.png", true, {"", 255}, {"File Error!\n", 255}, {"File Error!\n", 255}},
    };
    const std::vector<std::string> entries = directory_entries(scratch.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.glyvo_ends) {
            ProcessResult glyvo = run_program(unprivileged({GLYVO, c.name}), in(scratch.path()));
            EXPECT_EQ(glyvo.output, c.glyvo.output);
            EXPECT_EQ(glyvo.errors, "");
            EXPECT_EQ(glyvo.status, c.glyvo.status);
        }
        for (bool list : {false, true}) {
            std::vector<std::string> command = {LUMVEX, c.name};
            if (list)
                command.push_back("-c");
            ProcessResult lumvex = run_program(unprivileged(command), in(scratch.path()));
            EXPECT_EQ(lumvex.output, "Reading file " + c.name + "\n" + c.lumvex.output) << list;
            EXPECT_EQ(lumvex.status, c.lumvex.status) << list;
        }
        ProcessResult kavrel = run_program(unprivileged({KAVREL, c.name}), in(scratch.path()));
        EXPECT_EQ(kavrel.output, "Reading file " + c.name + "\n" + c.kavrel.output);
        EXPECT_EQ(kavrel.status, c.kavrel.status);
        EXPECT_EQ(directory_entries(scratch.path()), entries);
    }
    struct stat device = {};
    ASSERT_EQ(stat("/dev/null", &device), 0);
    EXPECT_TRUE(S_ISCHR(device.st_mode));
    EXPECT_EQ(fs::read_symlink(scratch / "dangling.png"), "nowhere.png");
    ASSERT_EQ(chmod((scratch / "unreadable.png").c_str(), 0600), 0);
    EXPECT_TRUE(same_bytes(read_file(scratch / "unreadable.png"), image));
}

// A FIFO opened for reading and writing by the test: a writer that holds it
// open for as long as the test wants, without blocking the open.
class HeldFifo {
public:
    explicit HeldFifo(const fs::path& path)
    {
        if (mkfifo(path.c_str(), 0600) == 0)
            fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~HeldFifo() { close_writer(); }
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool write_all(const std::string& bytes) const
    {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // How many written bytes nobody has read yet.
    int unread() const
    {
        int count = 0;
        return ioctl(fd_, FIONREAD, &count) == 0 ? count : -1;
    }
    std::string read_unread() const
    {
        std::string bytes(static_cast<std::size_t>(std::max(unread(), 0)), '\0');
        ssize_t got = ::read(fd_, bytes.data(), bytes.size());
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
    void close_writer()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST(SpecialFiles, FifoWhoseWriterHoldsItOpen)
{
    const std::string image = write_png({.idat_size = 300, .with_text = true});
    ASSERT_LT(image.size(), 4000u);  // all in the FIFO at once, and in one read
    const std::vector<ParsedChunk> chunks = parse_chunks(image);
    const std::string header = "PNG Image Header: Size 16 x 16\nBitDepth 8, ColorType 2 (rgb)\n"
                               "Compression 0, Filter 0, Interlace 0\n";
    ScratchDirectory scratch;
    {
        // kavrel never replaces a FIFO, so it never reads one either.
        HeldFifo fifo(scratch / "pic.png");
        ASSERT_TRUE(fifo.ok());
        ASSERT_TRUE(fifo.write_all(image));
        ProcessResult kavrel = run_program({TIMEOUT, "20", KAVREL, "pic.png"}, in(scratch.path()));
        EXPECT_EQ(kavrel.output, "Reading file pic.png\nFile Copying Error!\n");
        EXPECT_EQ(kavrel.status, 255);
        EXPECT_EQ(fifo.read_unread(), image);
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
    fs::remove(scratch / "pic.png");
    {
        // lumvex reads no further than it must: the header without -c, up to
        // IEND with it. So it ends while the writer still holds the FIFO open.
        HeldFifo fifo(scratch / "pic.png");
        ASSERT_TRUE(fifo.ok());
        std::string listing;
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "Chunk %s    len=%6u       crc=%08X\n",
                          chunks[i].type.c_str(), chunks[i].length, chunks[i].stored_crc);
            listing += line;
        }
        for (bool list : {false, true}) {
            ASSERT_TRUE(fifo.write_all(image));
            std::vector<std::string> command = {TIMEOUT, "20", LUMVEX, "pic.png"};
            if (list)
                command.push_back("-c");
            ProcessResult lumvex = run_program(command, in(scratch.path()));
            EXPECT_EQ(lumvex.output, "Reading file pic.png\n" + header + (list ? listing : ""));
            EXPECT_EQ(lumvex.status, 0);
            (void)fifo.read_unread();  // what a report without -c left
        }
    }
    fs::remove(scratch / "pic.png");

    // Otherwise a reader waits, as any reader of a pipe does, until the writer
    // closes; then it reports what came. The writer closes once the reader has
    // taken what there was (or, with nothing written, after a while: with no
    // writer left, the FIFO reads as empty either way).
    // The signature, the header chunk and 3 bytes of the next length.
    const std::string part = image.substr(0, 36);
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        std::string written;
        std::string output;
        int status;
    } waits[] = {
        {LUMVEX, {"-c"}, "", "Reading file pic.png\nNot a png file!\n", 255},
        {LUMVEX, {"-c"}, part, "Reading file pic.png\n" + header, 0},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(std::to_string(w.written.size()) + " bytes written");
        HeldFifo fifo(scratch / "pic.png");
        ASSERT_TRUE(fifo.ok());
        ASSERT_TRUE(fifo.write_all(w.written));
        std::atomic<bool> ended = false;
        std::thread writer([&] {
            while (!ended && fifo.unread() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Long enough that the reader mostly waits in its read by now;
            // the outcome is the same if it does not.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fifo.close_writer();
        });
        std::vector<std::string> command = {TIMEOUT, "20", w.program};
        command.insert(command.end(), w.arguments.begin(), w.arguments.end());
        command.push_back("pic.png");
        ProcessResult result = run_program(command, in(scratch.path()));
        ended = true;
        writer.join();
        EXPECT_EQ(result.output, w.output);
        EXPECT_EQ(result.status, w.status);
        fs::remove(scratch / "pic.png");
    }
}

// Whether process `pid` is lumvex, asleep in an open(2): waiting, that is, for
// the writer of a FIFO.
bool lumvex_waits_in_open(pid_t pid)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (fs::read_symlink(process / "exe", error) != fs::path(LUMVEX))
        return false;
    std::string state;
    std::string syscall;
    try {
        state = read_file(process / "stat");
        syscall = read_file(process / "syscall");
    } catch (const std::exception&) {
        return false;
    }
    // "pid (name) S ...": the state follows the name's closing parenthesis.
    std::size_t name_end = state.rfind(')');
    bool asleep = name_end != std::string::npos && state.compare(name_end, 3, ") S") == 0;
    return asleep && std::strtol(syscall.c_str(), nullptr, 10) == SYS_openat;
}

// The same command gives the same answer whoever comes first. The writer
// opens only once lumvex is seen asleep in its open of the FIFO, and lumvex
// reports what it reports for a file of the same bytes, with every flag.
TEST(SpecialFiles, LumvexWaitsForAFifoWriterThatComesLater)
{
    const std::string image = write_png({.idat_size = 300, .with_text = true});
    ASSERT_LT(image.size(), 4000u);  // the FIFO takes it all at once
    ScratchDirectory scratch;
    ScratchDirectory plain;
    write_file(plain / "pic.png", image);
    const std::vector<std::vector<std::string>> flag_sets = {{}, {"-c"}, {"-k"}, {"-k", "-c"}};
    for (const std::vector<std::string>& flags : flag_sets) {
        std::vector<std::string> command = {LUMVEX, "pic.png"};
        std::string label = "lumvex pic.png";
        for (const std::string& flag : flags) {
            command.push_back(flag);
            label += " " + flag;
        }
        SCOPED_TRACE(label);
        const ProcessResult from_file = run_program(command, in(plain.path()));

        const fs::path fifo = scratch / "pic.png";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> ended = false;
        std::atomic<bool> seen_waiting = false;
        std::thread writer;
        ProcessOptions options = in(scratch.path());
        options.started = [&](pid_t pid) {
            writer = std::thread([&, pid] {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!ended && !lumvex_waits_in_open(pid) &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                seen_waiting = lumvex_waits_in_open(pid);
                // Without a reader this open fails at once instead of waiting.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    return;
                (void)::write(fd, image.data(), image.size());
                ::close(fd);
            });
        };
        ProcessResult result = run_program(command, options);
        ended = true;
        if (writer.joinable())
            writer.join();
        EXPECT_TRUE(seen_waiting);
        EXPECT_EQ(result.output, from_file.output);
        EXPECT_EQ(result.status, from_file.status);
        fs::remove(fifo);
    }
}

// glyvo is a filter: opening a FIFO waits for a writer, and it converts what
// comes until the writer closes, however long the writer pauses.
TEST(SpecialFiles, GlyvoReadsAFifoUntilItsWriterCloses)
{
    const std::string first = "perch\xe8 ";
    const std::string second = "cos\xec & \xe0\n";
    ScratchDirectory scratch;
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "the writer writes twice, pausing" : "the writer writes nothing");
        const fs::path path = scratch / "text";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        std::atomic<bool> ended = false;
        std::thread writer([&] {
            // A writer's open without a reader fails instead of waiting.
            int fd = -1;
            while (!ended && fd < 0) {
                fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (fd < 0)
                return;
            if (writes) {
                (void)::write(fd, first.data(), first.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                (void)::write(fd, second.data(), second.size());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
        ProcessResult result =
            run_program({TIMEOUT, "20", GLYVO, "-t", "text"}, in(scratch.path()));
        ended = true;
        writer.join();
        EXPECT_EQ(result.output, writes ? expected_for(Mode::HTML, first + second) : "");
        EXPECT_EQ(result.status, 0);
        fs::remove(path);
    }
}

// Lengths the format forbids or that no small file can hold: every tool ends
// at the end of the file, lumvex without stepping back, kavrel writing
// exactly the bytes there are, so that a second run restores the file.
TEST(SpecialFiles, ChunkLengthsNearFourGiBInASmallFile)
{
    // The start of real image data, so that kavrel finds it fits the key.
    const std::string tail = compressed('\0' + random_bytes(300, 9)).substr(0, 100);
    const struct {
        const char* name;
        std::string stream;  // after the signature
        std::string report;  // lumvex -c, after "Reading file"
        int report_status;
        std::string scrambled;  // after the signature
        std::string progress;   // kavrel's lines after "Reading file"
    } cases[] = {
        {"IDAT of length 0xFFFFFFF0", IHDR + be32(0xFFFFFFF0) + "IDAT" + tail,
         HEADER + "Chunk IDAT    len=   -16       crc=FEFEFEFF\n", 0,
         IHDR + MARKER + be32(0xFFFFFFF0) + "IDAT" + with_key(tail, DEFAULT_KEY),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: -16\n"},
        {"tEXt of length 0x7FFFFFFF", IHDR + be32(0x7FFFFFFF) + "tEXt" + tail + IEND,
         HEADER + "Chunk tEXt    len=2147483647       crc=FEFEFEFF\n", 0,
         IHDR + MARKER + be32(0x7FFFFFFF) + "tEXt" + tail + IEND,
         "Chunk: IHDR Lenght: 13\nChunk: tEXt Lenght: 2147483647\n"},
        {"IDAT of length 0x7FFFFFFF", IHDR + be32(0x7FFFFFFF) + "IDAT" + tail,
         HEADER + "Chunk IDAT    len=2147483647       crc=FEFEFEFF\n", 0,
         IHDR + MARKER + be32(0x7FFFFFFF) + "IDAT" + with_key(tail, DEFAULT_KEY),
         "Chunk: IHDR Lenght: 13\nChunk: IDAT Lenght: 2147483647\n"},
        {"a first chunk of length 0x7FFFFFFF", be32(0x7FFFFFFF) + "IHDR" + tail,
         "Chunk IHDR    len=2147483647       crc=FEFEFEFF\nHeader not found!\n", 255,
         be32(0x7FFFFFFF) + "IHDR" + tail, "Chunk: IHDR Lenght: 2147483647\n"},
        {"a first chunk of length 0xFFFFFFF0", be32(0xFFFFFFF0) + "IDAT" + tail,
         "Chunk IDAT    len=   -16       crc=FEFEFEFF\nHeader not found!\n", 255,
         be32(0xFFFFFFF0) + "IDAT" + with_key(tail, DEFAULT_KEY), "Chunk: IDAT Lenght: -16\n"},
    };
    ScratchDirectory scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = PNG_SIGNATURE_BYTES + c.stream;
        write_file(scratch / "big.png", file);
        ProcessResult lumvex = run_program({LUMVEX, "-c", "big.png"}, in(scratch.path()));
        EXPECT_EQ(lumvex.output, "Reading file big.png\n" + c.report);
        EXPECT_EQ(lumvex.status, c.report_status);
        ProcessResult piped = run_program({LUMVEX, "-c", "/dev/stdin"}, {.input = file});
        EXPECT_EQ(piped.output, "Reading file /dev/stdin\n" + c.report);

        ProcessResult glyvo = run_program({GLYVO, "big.png"}, in(scratch.path()));
        EXPECT_EQ(glyvo.output, expected_for(Mode::ASCII, file));
        EXPECT_EQ(glyvo.status, 0);

        ProcessResult first = run_program({KAVREL, "big.png"}, in(scratch.path()));
        EXPECT_EQ(first.output, "Reading file big.png\n" + c.progress);
        EXPECT_EQ(first.status, 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "big.png"), PNG_SIGNATURE_BYTES + c.scrambled));
        ProcessResult second = run_program({KAVREL, "big.png"}, in(scratch.path()));
        EXPECT_EQ(second.status, 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "big.png"), file));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"big.png"});
    }
}

// Two chunks of 2^31 - 1 bytes in a sparse file of over 4 GiB: lumvex seeks
// past both, beyond every 32-bit offset, and finds their CRCs and IEND.
TEST(SpecialFiles, LumvexSeeksPastFourGiBOfData)
{
    ScratchDirectory scratch;
    const fs::path path = scratch / "huge.png";
    const std::uint64_t data = 0x7FFFFFFF;
    const std::string start = PNG_SIGNATURE_BYTES + IHDR;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto put = [&](const std::string& bytes, std::uint64_t at) {
        return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
               static_cast<ssize_t>(bytes.size());
    };
    std::uint64_t at = 0;
    bool written = put(start, at);
    at += start.size();
    for (std::uint32_t crc : {0x11111111u, 0x22222222u}) {
        written = written && put(be32(static_cast<std::uint32_t>(data)) + "IDAT", at);
        at += 8 + data;
        written = written && put(be32(crc), at);
        at += 4;
    }
    written = written && put(IEND, at);
    close(fd);
    if (!written)
        GTEST_SKIP() << "this file system cannot hold a sparse file of 4 GiB";
    ASSERT_GT(fs::file_size(path), std::uint64_t{1} << 32);

    ProcessResult result = run_program({LUMVEX, "-c", "huge.png"}, in(scratch.path()));
    EXPECT_EQ(result.output, "Reading file huge.png\n" + HEADER +
                                 "Chunk IDAT    len=2147483647       crc=11111111\n"
                                 "Chunk IDAT    len=2147483647       crc=22222222\n"
                                 "Chunk IEND    len=     0       crc=AE426082\n");
    EXPECT_EQ(result.status, 0);
}

}  // namespace

// A hole of 64 GiB after IEND, as truncate leaves one: lumvex -k counts
// those bytes from the file's size, where reading them would take minutes.
// The timeout ends a run that reads them; through a pipe they are read, and
// so a pipe gets a smaller tail.
TEST(SpecialFiles, LumvexCountsAHoleAfterIendWithoutReadingIt)
{
    ScratchDirectory scratch;
    const fs::path path = scratch / "sparse.png";
    const std::string png = write_png({});
    const std::uint64_t size = std::uint64_t{64} << 30;
    write_file(path, png);
    std::error_code error;
    fs::resize_file(path, size, error);
    if (error)
        GTEST_SKIP() << "this file system cannot hold a sparse file of 64 GiB: " << error.message();
    const std::string after =
        "Order error: " + std::to_string(size - png.size()) + " bytes after IEND\n" + count_line(1);
    for (const char* name : {"sparse.png", "/dev/stdin"}) {
        SCOPED_TRACE(name);
        ProcessResult result = run_program(
            {"/bin/sh", "-c", "exec \"$@\" < sparse.png", "sh", TIMEOUT, "5", LUMVEX, "-k", name},
            in(scratch.path()));
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.output.ends_with(after)) << result.output;
    }
    fs::resize_file(path, png.size() + (std::uint64_t{3} << 20));
    ProcessResult piped = run_program({LUMVEX, "-k", "/dev/stdin"}, {.input = read_file(path)});
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(piped.output.ends_with("Order error: 3145728 bytes after IEND\n" + count_line(1)))
        << piped.output;
}
