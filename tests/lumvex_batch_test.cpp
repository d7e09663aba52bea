// lumvex's fast paths against its plain path, on the inputs where they could
// part. The fast paths: several files at once (LUMVEX_JOBS), a large file
// read ahead on threads of its own (its chunk heads taken from what they
// read), and stored deflate blocks handed over rather than inflated (ISA-L).
// The plain path: the same bytes from a pipe, which is read as it comes and
// inflated by zlib, one name after another; and the build without ISA-L.
// Each must report the same bytes, the same findings in the same order, and
// end with the same status; a run over several names prints what the runs
// naming one file each print one after another, whatever the names are (the
// same twice, a FIFO, a pipe, an unreadable file, a failing disk), and stops
// where their output fails. A file costs the system calls it needs.
#include "tests/failing_fs_mount.h"
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string LUMVEX = LUMVEX_PROGRAM;
const std::string TIMEOUT = "/usr/bin/timeout";

// A sanitizer makes calls of its own as the program runs: its allocator's
// mappings, the files it reads when a thread starts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// 8.6 MB of RGB rows: a file this large is read ahead, and its image data
// inflates to far more than ISA-L is loaded for.
constexpr std::uint32_t WIDTH = 1024;
constexpr std::uint32_t HEIGHT = 2800;
constexpr std::size_t ROW_SIZE = 1 + std::size_t{WIDTH} * 3;

// `height` rows that repeat every ten rows (30 KiB), so that a compressed
// block finds its matches in the rows before it, stored or not.
std::string repeating_rows(std::uint32_t height)
{
    std::string rows;
    rows.reserve(ROW_SIZE * height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows += '\0' + random_bytes(ROW_SIZE - 1, y % 10);
    return rows;
}

std::string image_of(const std::string& stream, std::size_t chunk_size,
                     std::uint32_t height = HEIGHT)
{
    std::vector<std::string> chunks = {chunk("IHDR", ihdr_data(WIDTH, height, 8, 2))};
    for (std::size_t at = 0; at < stream.size(); at += chunk_size)
        chunks.push_back(chunk("IDAT", stream.substr(at, chunk_size)));
    chunks.push_back(chunk("IEND", ""));
    return png_of(chunks);
}

// Where byte `at` of the stream lies in image_of(stream, chunk_size).
std::size_t file_offset(std::size_t at, std::size_t chunk_size)
{
    return PNG_SIGNATURE_BYTES.size() + 12 + 13 + at / chunk_size * (chunk_size + 12) + 8 +
           at % chunk_size;
}

// Where the stored blocks of a stream that holds nothing else begin.
std::vector<std::size_t> stored_block_starts(const std::string& stream)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = 2; at + 5 <= stream.size();) {
        starts.push_back(at);
        const bool last = (stream[at] & 1) != 0;
        at += 5 + (static_cast<std::uint8_t>(stream[at + 1]) |
                   static_cast<std::size_t>(static_cast<std::uint8_t>(stream[at + 2])) << 8);
        if (last)
            break;
    }
    return starts;
}

struct Report {
    int status;
    std::string lines;  // after the line that names the file
    std::string errors;
};

Report report_of(const std::string& program, const std::vector<std::string>& flags,
                 const std::string& path, const std::string& input = {})
{
    std::vector<std::string> arguments = {TIMEOUT, "60", program};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back(path);
    ProcessResult result = run_program(arguments, {.input = input});
    std::size_t named =
        result.output.starts_with("Reading file ") ? result.output.find('\n') + 1 : 0;
    return {result.status, result.output.substr(named), result.errors};
}

bool operator==(const Report& a, const Report& b)
{
    return a.status == b.status && a.lines == b.lines && a.errors == b.errors;
}

void PrintTo(const Report& report, std::ostream* out)
{
    *out << "status " << report.status << "\n" << report.lines << report.errors;
}

// A run over `names` (in `directory`) with LUMVEX_JOBS set to `jobs`, or unset.
ProcessResult batch(const fs::path& directory, const std::vector<std::string>& flags,
                    const std::vector<std::string>& names, const std::string& jobs,
                    const std::string& input = {})
{
    std::vector<std::string> arguments = {TIMEOUT, "60", LUMVEX};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back("--");
    arguments.insert(arguments.end(), names.begin(), names.end());
    ProcessOptions options;
    options.working_directory = directory;
    options.input = input;
    if (jobs.empty())
        options.unset_environment = {"LUMVEX_JOBS"};
    else
        options.set_environment = {"LUMVEX_JOBS=" + jobs};
    return run_program(arguments, options);
}

// What a run over `names` prints, from the runs naming one file each: their
// lines one after another, and on standard error, each failed one named.
ProcessResult one_after_another(const fs::path& directory, const std::vector<std::string>& flags,
                                const std::vector<std::string>& names)
{
    ProcessResult together;
    together.status = 0;
    const bool quiet = std::find(flags.begin(), flags.end(), "-q") != flags.end();
    for (const std::string& name : names) {
        ProcessResult single = batch(directory, flags, {name}, "");
        together.output += single.output;
        if (single.status == 255 && !quiet) {
            std::string failure;
            for (std::size_t at = 0; at < single.output.size();) {
                std::size_t end = single.output.find('\n', at) + 1;
                if (single.output.compare(end - 2, 2, "!\n") == 0)
                    failure = single.output.substr(at, end - at);
                at = end;
            }
            together.errors += "lumvex: ";
            together.errors += name;
            together.errors += ": ";
            together.errors += failure;
        }
        together.errors += single.errors;
        together.status = std::max(together.status, single.status);
    }
    return together;
}

void expect_same_run(const ProcessResult& run, const ProcessResult& expected,
                     const std::string& what)
{
    EXPECT_EQ(run.status, expected.status) << what;
    EXPECT_TRUE(run.output == expected.output) << what << ": the output differs\n"
                                               << run.output.substr(0, 4000);
    EXPECT_EQ(run.errors, expected.errors) << what;
}

const std::string JOB_SETTINGS[] = {"1", "4", ""};

TEST(LumvexFastPaths, StoredBlocksReadAheadAndAtOnceReportAsThePlainPath)
{
    const std::string stored = compressed(repeating_rows(HEIGHT), 0);
    // Twice as tall, so that with half of it compressed the file is as large.
    const std::string mixed = compressed_in_turns(repeating_rows(2 * HEIGHT), 100000);
    const std::vector<std::size_t> starts = stored_block_starts(stored);
    ASSERT_GT(starts.size(), 100u);
    // Damage in the third block, in the middle and near the end: in the
    // read-ahead's first block, and well into it.
    const std::size_t third = starts[3];
    const std::size_t middle = starts[starts.size() / 2] + 5 + 1000;
    const std::size_t late = starts[starts.size() - 4] + 5 + 1000;

    struct Case {
        const char* name;
        std::string file;
        bool sound;
    };
    std::vector<Case> cases;
    cases.push_back({"stored", image_of(stored, 65536), true});
    cases.push_back({"stored, in chunks of 8191 bytes", image_of(stored, 8191), true});
    cases.push_back({"stored and compressed in turn", image_of(mixed, 65536, 2 * HEIGHT), true});
    cases.push_back({"stored and compressed in turn, in chunks of 8191 bytes",
                     image_of(mixed, 8191, 2 * HEIGHT), true});
    std::string lengths = stored;
    lengths[third + 1] = static_cast<char>(lengths[third + 1] ^ 0x01);
    cases.push_back(
        {"a stored length that is not its complement's", image_of(lengths, 65536), false});
    std::string shifted = stored;
    shifted[third + 1] = static_cast<char>(shifted[third + 1] - 100);
    shifted[third + 3] = static_cast<char>(~shifted[third + 1]);
    cases.push_back(
        {"a stored length and its complement changed", image_of(shifted, 65536), false});
    std::string changed = stored;
    changed[middle] = static_cast<char>(changed[middle] ^ 0x10);
    cases.push_back(
        {"a byte of stored data changed, its CRC made right", image_of(changed, 65536), false});
    std::string crc_kept = image_of(stored, 65536);
    crc_kept[file_offset(late, 65536)] =
        static_cast<char>(crc_kept[file_offset(late, 65536)] ^ 0x10);
    cases.push_back({"a byte of stored data changed, its CRC kept", crc_kept, false});
    const std::string whole = image_of(stored, 65536);
    cases.push_back(
        {"cut inside a stored block's data", whole.substr(0, file_offset(late, 65536)), false});
    cases.push_back({"cut after a chunk inside the stream",
                     whole.substr(0, file_offset(late / 65536 * 65536, 65536) - 8), false});
    std::string mixed_changed = mixed;
    mixed_changed[mixed.size() * 3 / 4] =
        static_cast<char>(mixed_changed[mixed.size() * 3 / 4] ^ 0x04);
    cases.push_back({"a byte of compressed data after stored blocks changed",
                     image_of(mixed_changed, 65536, 2 * HEIGHT), false});

    ScratchDirectory scratch;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(i) + ".png";
        write_file(scratch / name, c.file);
        names.push_back(name);
        for (const std::vector<std::string>& flags :
             {std::vector<std::string>{"-k"}, std::vector<std::string>{"-k", "-c"}}) {
            const Report from_pipe = report_of(LUMVEX, flags, "/dev/stdin", c.file);
            EXPECT_EQ(from_pipe.status, c.sound ? 0 : 1) << from_pipe.lines;
            EXPECT_EQ(report_of(LUMVEX, flags, scratch / name), from_pipe);
#ifdef LUMVEX_ZLIB_ONLY_PROGRAM
            EXPECT_EQ(report_of(LUMVEX_ZLIB_ONLY_PROGRAM, flags, scratch / name), from_pipe)
                << "without ISA-L";
            EXPECT_EQ(report_of(LUMVEX_ISAL_ALWAYS_PROGRAM, flags, scratch / name), from_pipe)
                << "ISA-L for every stream";
#endif
        }
    }
    // All of them at once, some twice: what they print one after another.
    names.push_back(names[0]);
    names.push_back(names[6]);
    names.insert(names.begin() + 3, names[2]);
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-k"}, std::vector<std::string>{"-kq"}}) {
        const ProcessResult expected = one_after_another(scratch.path(), flags, names);
        for (const std::string& jobs : JOB_SETTINGS)
            expect_same_run(batch(scratch.path(), flags, names, jobs), expected,
                            "LUMVEX_JOBS=" + jobs + " " + flags[0]);
    }
}

// Writes `contents`, one after another, each to one opening of the FIFO at
// `path`: it waits for a reader, writes, closes, and waits until that reader
// has closed it too (so that it has seen the end) before the next one; it
// gives up once its owner goes.
class FifoWriter {
public:
    FifoWriter(const fs::path& path, std::vector<std::string> contents)
        : closes_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          thread_([this, path, contents = std::move(contents)] { write_all(path, contents); })
    {
    }
    ~FifoWriter()
    {
        stop_.store(true);
        thread_.join();
        if (closes_ >= 0)
            close(closes_);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    void write_all(const fs::path& path, const std::vector<std::string>& contents)
    {
        if (closes_ < 0 || inotify_add_watch(closes_, path.c_str(), IN_CLOSE_NOWRITE) < 0)
            return;
        for (const std::string& bytes : contents) {
            int fd = -1;
            // Without a reader the open fails at once (ENXIO); tried again until one comes.
            while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
                if (stop_.load())
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            fcntl(fd, F_SETFL, 0);
            for (std::size_t written = 0; written < bytes.size();) {
                ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
                if (count <= 0)
                    break;
                written += static_cast<std::size_t>(count);
            }
            close(fd);
            // The reader's close, which only a reader makes (IN_CLOSE_NOWRITE).
            for (;;) {
                pollfd ready = {closes_, POLLIN, 0};
                if (poll(&ready, 1, 10) > 0) {
                    char events[4096];
                    if (read(closes_, events, sizeof events) > 0)
                        break;
                }
                if (stop_.load())
                    return;
            }
        }
    }

    int closes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Names whose reads take from what others give (a FIFO, opened twice and
// written twice; standard input, named twice, read to its end the first time),
// among regular files, a folder and a missing name: the order of the names
// and each report are those of one name after another.
TEST(LumvexAtOnce, FifosAndPipesAmongTheNamesKeepTheirTurn)
{
    ScratchDirectory scratch;
    const std::string plain = write_png({.seed = 31});
    const std::string other = write_png({.seed = 32, .with_text = true});
    write_file(scratch / "plain.png", plain);
    write_file(scratch / "other.png", other);
    write_file(scratch / "notes.txt", "not an image\n");
    fs::create_directory(scratch / "folder");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const std::vector<std::string> names = {"plain.png",  "fifo",     "other.png", "/dev/stdin",
                                            "notes.txt",  "fifo",     "folder",    "missing.png",
                                            "/dev/stdin", "plain.png"};
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-k"}, std::vector<std::string>{"-c"}}) {
        ProcessResult expected;
        for (const std::string& jobs : JOB_SETTINGS) {
            ProcessResult run;
            {
                FifoWriter writer(scratch / "fifo", {other, plain.substr(0, plain.size() - 7)});
                run = batch(scratch.path(), flags, names, jobs, plain);
            }
            if (jobs == "1") {
                expected = run;
                // The first opening of standard input reads it all; the second, nothing.
                EXPECT_NE(run.output.find("Reading file /dev/stdin\nNot a png file!\n"),
                          std::string::npos);
                continue;
            }
            expect_same_run(run, expected, "LUMVEX_JOBS=" + jobs + " " + flags[0]);
        }
    }
}

// A file that the run's user may not read, among others.
TEST(LumvexAtOnce, AnUnreadableFileIsRefusedInItsTurn)
{
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        if (access(SETPRIV.c_str(), X_OK) != 0)
            GTEST_SKIP()
                << "the test runs as root, and setpriv is not installed to run as another user";
        prefix = as_user(65534, 65534);
    }
    ScratchDirectory scratch;
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    write_file(scratch / "plain.png", write_png({.seed = 33}));
    write_file(scratch / "secret.png", write_png({.seed = 34}));
    fs::permissions(scratch / "secret.png", fs::perms::none);
    const std::vector<std::string> names = {"plain.png", "secret.png", "plain.png", "secret.png"};
    ProcessResult expected;
    for (const std::string& jobs : JOB_SETTINGS) {
        std::vector<std::string> arguments = prefix;
        arguments.insert(arguments.end(), {TIMEOUT, "60", LUMVEX, "-k"});
        arguments.insert(arguments.end(), names.begin(), names.end());
        ProcessOptions options;
        options.working_directory = scratch.path();
        options.set_environment = {"LUMVEX_JOBS=" + (jobs.empty() ? std::string("8") : jobs)};
        ProcessResult run = run_program(arguments, options);
        if (jobs == "1") {
            expected = run;
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.errors,
                      "lumvex: secret.png: File Error!\nlumvex: secret.png: File Error!\n");
            continue;
        }
        expect_same_run(run, expected, "LUMVEX_JOBS=" + jobs);
    }
}

// A disk whose reads fail in the middle of a large file (read ahead) and of
// a small one, named among others: each report ends in "File Error!" where
// the failure is met, as it does alone.
TEST(LumvexAtOnce, AFailingDiskAmongTheNames)
{
    if (!failing_fs_unavailable().empty())
        GTEST_SKIP() << failing_fs_unavailable();
    ScratchDirectory scratch;
    const std::string large = image_of(compressed(repeating_rows(HEIGHT), 0), 65536);
    const std::string small = write_png({.width = 64, .height = 64, .idat_size = 2000});
    write_file(scratch / "plain.png", write_png({.seed = 35}));
    const struct {
        const char* name;
        const std::string* image;
        std::size_t fail_at;
    } cases[] = {
        {"a large file", &large, large.size() / 2 + 3},
        {"a large file, in its first block", &large, 100000},
        {"a small file", &small, small.size() / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(scratch / "image.png", *c.image);
        FailingMount mount(scratch / "image.png", c.fail_at, scratch / "disk", c.image->size());
        if (!mount.ready()) {
            if (!mount.refusal().empty())
                GTEST_SKIP() << mount.refusal();
            FAIL() << "failing_fs did not mount: " << mount.log();
        }
        const std::vector<std::string> names = {"disk/pic.png", "plain.png", "disk/pic.png"};
        for (const std::vector<std::string>& flags :
             {std::vector<std::string>{"-k"}, std::vector<std::string>{"-k", "-c"},
              std::vector<std::string>{"-c"}}) {
            const ProcessResult expected = one_after_another(scratch.path(), flags, names);
            EXPECT_EQ(expected.status, 255);
            EXPECT_NE(expected.output.find("File Error!\n"), std::string::npos);
            for (const std::string& jobs : JOB_SETTINGS)
                expect_same_run(batch(scratch.path(), flags, names, jobs), expected,
                                "LUMVEX_JOBS=" + jobs + " " + flags[0]);
        }
    }
}

// Standard output that fails at a chosen byte (a file past the limit on
// file sizes, its signal ignored, so that the write fails with EFBIG): the
// run stops after the file whose output failed, with 255, and what went out
// is what the runs one after another print, up to that byte. No name after
// it is opened: the FIFO among them, which no one writes, would wait for ever.
TEST(LumvexAtOnce, AWriteErrorMidBatchStopsTheRun)
{
    ScratchDirectory scratch;
    for (unsigned k = 0; k < 40; ++k)
        write_file(scratch / ("image" + std::to_string(k) + ".png"),
                   write_png({.seed = 40 + k, .with_text = k % 3 == 0}));
    write_file(scratch / "notes.txt", "not an image\n");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    std::vector<std::string> names;
    for (unsigned k = 0; k < 40; ++k) {
        names.push_back("image" + std::to_string(k) + ".png");
        if (k % 7 == 3)
            names.emplace_back("notes.txt");
    }
    names.emplace_back("fifo");
    names.emplace_back("image0.png");
    const ProcessResult whole =
        one_after_another(scratch.path(), {"-k"}, {names.begin(), names.end() - 2});
    ASSERT_GT(whole.output.size(), 4000u);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit unlimited{};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    // Inside the first file, the third, the middle and the last; right at
    // the end of a file's report.
    const std::size_t second = whole.output.find("Reading file ", 1);
    for (std::size_t limit : {std::size_t{20}, whole.output.size() / 10, whole.output.size() / 2,
                              whole.output.size() - 5, second}) {
        SCOPED_TRACE("standard output fails at byte " + std::to_string(limit));
        ProcessResult expected;
        for (const std::string& jobs : JOB_SETTINGS) {
            const fs::path output = scratch / "output";
            rlimit limited = unlimited;
            limited.rlim_cur = limit;
            setrlimit(RLIMIT_FSIZE, &limited);
            ProcessOptions options;
            options.working_directory = scratch.path();
            options.output_path = output;
            options.set_environment = {"LUMVEX_JOBS=" + (jobs.empty() ? std::string("8") : jobs)};
            std::vector<std::string> arguments = {TIMEOUT, "20", LUMVEX, "-k"};
            arguments.insert(arguments.end(), names.begin(), names.end());
            ProcessResult run = run_program(arguments, options);
            setrlimit(RLIMIT_FSIZE, &unlimited);
            run.output = read_file(output);
            fs::remove(output);
            EXPECT_EQ(run.status, 255) << "LUMVEX_JOBS=" << jobs;
            EXPECT_EQ(run.output, whole.output.substr(0, limit)) << "LUMVEX_JOBS=" << jobs;
            if (jobs == "1")
                expected = run;
            else
                expect_same_run(run, expected, "LUMVEX_JOBS=" + jobs);
        }
    }
    sigaction(SIGXFSZ, &saved, nullptr);
}

// A setting of LUMVEX_JOBS that is not a number from 1 to 256 is refused
// before any file is opened (the FIFO named would wait for ever).
TEST(LumvexAtOnce, AJobsSettingThatIsNoCountIsRefused)
{
    ScratchDirectory scratch;
    write_file(scratch / "plain.png", write_png({}));
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    for (const char* setting : {"", "0", "257", "1000", "01", "+2", "-1", " 2", "2 ", "2x", "two",
                                "99999999999999999999"}) {
        SCOPED_TRACE(std::string("LUMVEX_JOBS=\"") + setting + "\"");
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{"fifo"}, std::vector<std::string>{"plain.png", "fifo"}}) {
            std::vector<std::string> arguments = {TIMEOUT, "20", LUMVEX, "-k"};
            arguments.insert(arguments.end(), names.begin(), names.end());
            ProcessResult run = run_program(
                arguments, {.working_directory = scratch.path(),
                            .set_environment = {std::string("LUMVEX_JOBS=") + setting}});
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.output, "");
            EXPECT_EQ(run.errors, "lumvex: LUMVEX_JOBS is not a number from 1 to 256\n");
        }
    }
    for (const char* setting : {"1", "2", "256"}) {
        ProcessResult run =
            run_program({LUMVEX, "-kq", "plain.png", "plain.png"},
                        {.working_directory = scratch.path(),
                         .set_environment = {std::string("LUMVEX_JOBS=") + setting}});
        EXPECT_EQ(run.status, 0) << setting;
        EXPECT_EQ(run.output + run.errors, "") << setting;
    }
}

// The calls of one run, by name, as strace -c counts them in all its threads.
std::map<std::string, long> system_calls(const fs::path& directory,
                                         const std::vector<std::string>& names,
                                         const std::string& jobs)
{
    const fs::path log = directory / "calls.log";
    // clang-format off
    std::vector<std::string> arguments = {STRACE, "-f", "-c", "-o", log.string(), "-E",
                                          "ASAN_OPTIONS=detect_leaks=0", "-E",
                                           "LUMVEX_JOBS=" + jobs,
                                          LUMVEX, "-k"};
    // clang-format on
    arguments.insert(arguments.end(), names.begin(), names.end());
    run_program(arguments, {.working_directory = directory});
    std::map<std::string, long> calls;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t start = line.find_first_not_of(' ', at);
            if (start == std::string::npos)
                break;
            std::size_t end = line.find(' ', start);
            fields.push_back(line.substr(start, end - start));
            at = end == std::string::npos ? line.size() : end;
        }
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (fields.size() >= 5 && fields[0][0] >= '0' && fields[0][0] <= '9' &&
            fields.back() != "total")
            calls[fields.back()] = std::stol(fields[3]);
    }
    fs::remove(log);
    return calls;
}

// A small file costs its open, one status, its reads and its close (and the
// write of its report): counted over 60 files more, one at a time and at once.
TEST(LumvexSystemCalls, AFileCostsOnlyTheCallsItNeeds)
{
    if (!strace_works())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    if (SANITIZED)
        GTEST_SKIP() << "a sanitizer's own calls are counted with the program's";
    ScratchDirectory scratch;
    std::vector<std::string> names;
    for (unsigned k = 0; k < 80; ++k) {
        names.push_back("image" + std::to_string(k) + ".png");
        write_file(scratch / names.back(), write_png({.seed = 60 + k, .with_text = k % 2 == 0}));
    }
    const std::vector<std::string> few(names.begin(), names.begin() + 20);
    const long more = static_cast<long>(names.size() - few.size());
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("LUMVEX_JOBS=" + jobs);
        std::map<std::string, long> before = system_calls(scratch.path(), few, jobs);
        std::map<std::string, long> after = system_calls(scratch.path(), names, jobs);
        ASSERT_FALSE(after.empty());
        auto added = [&](std::initializer_list<const char*> kinds) {
            long count = 0;
            for (const char* kind : kinds)
                count += after[kind] - before[kind];
            return count;
        };
        // One call more or less in all: strace, tracing several threads of a
        // busy machine, now and then counts one call of a run less. A call
        // more for each file is 60 more.
        constexpr long SLACK = 2;
        EXPECT_NEAR(added({"open", "openat", "openat2"}), more, SLACK);
        EXPECT_NEAR(added({"stat", "fstat", "lstat", "newfstatat", "statx"}), more, SLACK);
        EXPECT_NEAR(added({"close"}), more, SLACK);
        EXPECT_GE(added({"read", "pread64"}), more - SLACK);
        EXPECT_LE(added({"read", "pread64"}), 2 * more);
        EXPECT_LE(added({"write"}), more + SLACK);
        EXPECT_LE(added({"fcntl", "lseek"}), SLACK);
        // Nothing else grows with the files but the workers' hand-overs, and
        // the allocator's arenas (one for each worker), which grow and shrink
        // as the files come to the workers.
        for (const auto& [kind, count] : after) {
            static const std::vector<std::string> counted = {
                "open",       "openat", "openat2", "stat",     "fstat",   "lstat",
                "newfstatat", "statx",  "close",   "read",     "pread64", "write",
                "futex",      "mmap",   "munmap",  "mprotect", "madvise", "brk"};
            if (std::find(counted.begin(), counted.end(), kind) == counted.end()) {
                EXPECT_LE(count - before[kind], SLACK) << kind;
            }
        }
    }
}

}  // namespace
