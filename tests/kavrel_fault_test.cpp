// kavrel under faults that nobody arranges by hand: killed at any moment of a
// long run, and run by many processes at once in one directory. What is
// checked never depends on how fast the machine is: the moments of the kills
// are spread over a run measured here, but every outcome of every kill must
// leave the file whole.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string KAVREL = KAVREL_PROGRAM;

using Clock = std::chrono::steady_clock;

// A real image of about 24 MiB: rows of random pixels stored by zlib without
// compression, so that nothing shrinks, cut into IDAT chunks of 2 KiB, so
// that a run prints far more progress lines than an output pipe holds.
std::string large_image()
{
    constexpr std::uint32_t WIDTH = 2048;
    constexpr std::uint32_t HEIGHT = 4000;
    constexpr std::size_t ROW = std::size_t{WIDTH} * 3;
    std::string raw;
    raw.reserve((ROW + 1) * HEIGHT);
    std::mt19937 random(11);
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
        raw += '\0';  // filter type None
        for (std::size_t x = 0; x < ROW; x += 4) {
            std::uint32_t bits = random();
            raw.append(reinterpret_cast<const char*>(&bits), 4);
        }
    }
    std::string stored(compressBound(raw.size()), '\0');
    uLongf stored_size = stored.size();
    if (compress2(reinterpret_cast<Bytef*>(stored.data()), &stored_size,
                  reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0) != Z_OK)
        return "";
    stored.resize(stored_size);

    std::string png = PNG_SIGNATURE_BYTES + chunk("IHDR", ihdr_data(WIDTH, HEIGHT, 8, 2));
    constexpr std::size_t IDAT_SIZE = 2048;
    for (std::size_t at = 0; at < stored.size(); at += IDAT_SIZE)
        png += chunk("IDAT", std::string_view(stored).substr(at, IDAT_SIZE));
    return png + chunk("IEND", "");
}

// The lines a run over `png` prints, "Reading file" first.
std::string progress_of(const std::string& png, const std::string& name)
{
    std::string lines = "Reading file " + name + "\n";
    for (const ParsedChunk& parsed : parse_chunks(png))
        lines += "Chunk: " + parsed.type + " Lenght: " + std::to_string(parsed.length) + "\n";
    return lines;
}

// A whole run, timed: the measure from which the moments of the kills are spread.
Clock::duration timed_run(const fs::path& directory, const std::string& file)
{
    Clock::time_point start = Clock::now();
    KavrelRun run(directory, file, false);
    int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return Clock::now() - start;
}

const std::regex TEMP_NAME("kavrel\\.tmp\\.[A-Za-z0-9]{6}");

// The entries of `directory` other than `keep`: each must be a temporary file
// of kavrel's own pattern. Returns their names.
std::vector<std::string> leftovers(const fs::path& directory, const std::vector<std::string>& keep)
{
    std::vector<std::string> found;
    for (const std::string& name : directory_entries(directory)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end())
            continue;
        EXPECT_TRUE(std::regex_match(name, TEMP_NAME)) << "left behind: " << name;
        found.push_back(name);
    }
    return found;
}

// How a kill is timed: after a delay from the start, or once the output holds
// a given progress line for the given time.
struct Moment {
    Clock::duration delay{};
    std::string line{};  // empty: by delay
    int count = 0;
    bool surely_mid_pass = false;  // the run cannot have reached the replacement yet
};

std::string describe(const Moment& moment)
{
    if (moment.line.empty())
        return "after " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::microseconds>(moment.delay).count()) +
               " us";
    return "after output line " + std::to_string(moment.count) + " holding \"" + moment.line + "\"";
}

class KavrelCrash : public testing::Test {
protected:
    void SetUp() override
    {
        original_ = large_image();
        ASSERT_GT(original_.size(), 20'000'000u);
        scrambled_ = scrambled_form(original_);
        write_file(scratch_ / "big.png", original_);
        // One whole run each way, which also shows that both forms are right.
        full_run_ = timed_run(scratch_.path(), "big.png");
        ASSERT_TRUE(same_bytes(read_file(scratch_ / "big.png"), scrambled_));
        full_run_ = std::max(full_run_, timed_run(scratch_.path(), "big.png"));
        ASSERT_TRUE(same_bytes(read_file(scratch_ / "big.png"), original_));
        std::printf("a whole run over %zu bytes took %lld ms\n", original_.size(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(full_run_).count()));
    }

    // Kill moments spread from the start to well past the end of a run, then
    // moments defined by the output: early and halfway through the chunks, and
    // at the last chunk's line, which is printed just before the result is
    // synced and put in place.
    std::vector<Moment> moments(int spread_count) const
    {
        std::vector<Moment> result;
        result.reserve(static_cast<std::size_t>(spread_count) + 6);
        for (int i = 0; i < spread_count; ++i)
            result.push_back({.delay = full_run_ * 13 / 10 * i / (spread_count - 1)});
        const std::string progress = progress_of(original_, "big.png");
        const int lines = static_cast<int>(std::count(progress.begin(), progress.end(), '\n'));
        for (int count : {2, lines / 4, lines / 2})
            result.push_back({.line = "\n", .count = count, .surely_mid_pass = true});
        for (int i = 0; i < 3; ++i)
            result.push_back({.line = "Chunk: IEND", .count = 1});
        return result;
    }

    // The output still to come after `count` lines of a run over either form
    // is far more than the pipe and the stream buffer hold, so a run whose
    // output is not read further cannot reach the end of its pass.
    void expect_pipe_stops_the_pass(int pipe_capacity) const
    {
        const std::string progress = progress_of(original_, "big.png");
        const std::size_t half = progress.size() / 2;
        ASSERT_GT(progress.size() - half, static_cast<std::size_t>(pipe_capacity) + 65536);
    }

    // Runs kavrel, ends it by `signal_number` at `moment` and returns its wait
    // status. `before` is what the file held when it started.
    int kill_at(const Moment& moment, int signal_number, const std::string& before)
    {
        KavrelRun run(scratch_.path(), "big.png", !moment.line.empty());
        EXPECT_TRUE(run.started());
        if (moment.line.empty()) {
            std::this_thread::sleep_for(moment.delay);
        } else {
            if (moment.surely_mid_pass) {
                expect_pipe_stops_the_pass(fcntl(run.output(), F_GETPIPE_SZ));
            }
            EXPECT_TRUE(run.wait_for(moment.line, moment.count)) << describe(moment);
        }
        run.send(signal_number);
        int status = run.wait();
        if (moment.surely_mid_pass) {
            EXPECT_TRUE(same_bytes(read_file(scratch_ / "big.png"), before)) << describe(moment);
        }
        return status;
    }

    // Whatever the file holds after a kill must be one of the two forms; the
    // other one is what the next run makes of it.
    const std::string& other_form(const std::string& contents) const
    {
        return contents == original_ ? scrambled_ : original_;
    }
    bool whole(const std::string& contents) const
    {
        return contents == original_ || contents == scrambled_;
    }

    ScratchDirectory scratch_;
    std::string original_;
    std::string scrambled_;
    Clock::duration full_run_{};
};

TEST_F(KavrelCrash, SigkillLeavesTheOriginalOrTheWholeResult)
{
    int unchanged = 0, replaced = 0, with_leftover = 0;
    std::string before = original_;
    for (const Moment& moment : moments(24)) {
        SCOPED_TRACE(describe(moment));
        kill_at(moment, SIGKILL, before);
        std::string after = read_file(scratch_ / "big.png");
        ASSERT_TRUE(whole(after)) << "the file is neither the original nor the whole result";
        (after == before ? unchanged : replaced) += 1;
        // A killed run cannot clean up; what it leaves must carry its own name.
        for (const std::string& name : leftovers(scratch_.path(), {"big.png"})) {
            ++with_leftover;
            fs::remove(scratch_ / name);
        }
        before = after;
    }
    std::printf("kills: %d left the file as it was, %d after the replacement; %d left a "
                "temporary file\n",
                unchanged, replaced, with_leftover);
}

TEST_F(KavrelCrash, SigintAndSigtermLeaveNoTemporaryFile)
{
    std::string before = original_;
    for (int signal_number : {SIGINT, SIGTERM}) {
        int unchanged = 0, replaced = 0, finished = 0;
        for (const Moment& moment : moments(12)) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + describe(moment));
            int status = kill_at(moment, signal_number, before);
            std::string after = read_file(scratch_ / "big.png");
            ASSERT_TRUE(whole(after)) << "the file is neither the original nor the whole result";
            EXPECT_EQ(leftovers(scratch_.path(), {"big.png"}), std::vector<std::string>{});
            if (WIFEXITED(status)) {
                // It ended before the signal came: then it had finished.
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(after, other_form(before));
                ++finished;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), signal_number);
            }
            (after == before ? unchanged : replaced) += 1;
            before = after;
        }
        std::printf("%s: %d left the file as it was, %d after the replacement, %d of them "
                    "finished first\n",
                    strsignal(signal_number), unchanged, replaced, finished);
    }
}

// A file with a second name is rewritten in place, which no kill can make
// atomic: a SIGKILL during the rewrite leaves the file part old and part new.
// The whole result is then still on disk, synced, in the temporary file, and
// on a file system that takes the road with a copy of the original, that
// copy. A signal that can be caught waits until the rewrite is done.
TEST_F(KavrelCrash, HardLinkedFileIsWholeOrItsResultIsKept)
{
    fs::create_hard_link(scratch_ / "big.png", scratch_ / "other-name.png");
    const std::vector<std::string> names = {"big.png", "other-name.png"};
    std::string before = original_;
    int mixed = 0;
    for (int signal_number : {SIGKILL, SIGINT}) {
        for (const Moment& moment : moments(12)) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + describe(moment));
            int status = kill_at(moment, signal_number, before);
            std::string after = read_file(scratch_ / "big.png");
            EXPECT_EQ(fs::hard_link_count(scratch_ / "big.png"), 2u);
            std::vector<std::string> left = leftovers(scratch_.path(), names);
            if (signal_number != SIGKILL) {
                ASSERT_TRUE(whole(after));
                EXPECT_EQ(left, std::vector<std::string>{});
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                }
            } else if (!whole(after)) {
                ++mixed;
                // The whole result is kept; where the file system's overwrites
                // may need room (btrfs, overlayfs, FUSE), a copy of the original too.
                ASSERT_TRUE(left.size() == 1 || left.size() == 2) << left.size() << " files left";
                std::string kept;
                for (const std::string& name : left) {
                    std::string bytes = read_file(scratch_ / name);
                    if (bytes == other_form(before))
                        kept = std::move(bytes);
                    else
                        ASSERT_TRUE(same_bytes(bytes, before)) << name << " is neither form";
                }
                ASSERT_FALSE(kept.empty()) << "a part-written file, and no whole result kept";
                // Put the result in place by hand, as the user would.
                std::FILE* file = std::fopen((scratch_ / "big.png").c_str(), "r+b");
                ASSERT_NE(file, nullptr);
                std::fwrite(kept.data(), 1, kept.size(), file);
                std::fclose(file);
                fs::resize_file(scratch_ / "big.png", kept.size());
                after = kept;
            }
            for (const std::string& name : left)
                fs::remove(scratch_ / name);
            before = after;
        }
    }
    std::printf("SIGKILL during the rewrite in place: %d times\n", mixed);
}

// ---------------------------------------------------------------------------

// Many small images that differ in size, colour type, interlacing and chunks.
std::vector<std::string> batch_images(int count)
{
    const int color_types[] = {0, 2, 3, 4, 6};
    std::vector<std::string> images;
    for (int i = 0; i < count; ++i) {
        ImageSpec wanted;
        wanted.width = 5 + static_cast<std::uint32_t>(i % 29);
        wanted.height = 3 + static_cast<std::uint32_t>(i % 17);
        wanted.color_type = color_types[i % 5];
        wanted.interlace = i % 2;
        wanted.idat_size = 64 + static_cast<std::size_t>(i % 7) * 40;
        wanted.seed = 1000 + static_cast<unsigned>(i);
        wanted.with_text = i % 3 == 0;
        images.push_back(write_png(wanted));
    }
    return images;
}

std::string file_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "img%03d.png", i);
    return name;
}

// xargs, feeding kavrel one name each with 16 running at once. xargs stops
// starting runs after one that ends with 255, so sh hands it a 1 instead.
ProcessResult run_in_parallel(const fs::path& directory, const std::vector<std::string>& names)
{
    ProcessOptions options;
    options.working_directory = directory;
    options.unset_environment = {"KAVREL_KEY"};
    for (const std::string& name : names)
        options.input += name + '\0';
    return run_program({"/usr/bin/xargs", "-0", "-P", "16", "-n", "1", "/bin/sh", "-c",
                        "\"$0\" \"$1\" || exit 1", KAVREL},
                       options);
}

int count_of(const std::string& text, const std::string& what)
{
    int found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

TEST(KavrelBatch, SixteenAtOnceInOneDirectory)
{
    constexpr int COUNT = 300;
    const std::vector<std::string> images = batch_images(COUNT);
    ScratchDirectory scratch;
    std::vector<std::string> names;
    for (int i = 0; i < COUNT; ++i) {
        names.push_back(file_name(i));
        write_file(scratch / names.back(), images[i]);
    }

    ProcessResult first = run_in_parallel(scratch.path(), names);
    EXPECT_EQ(first.status, 0) << first.errors;
    EXPECT_EQ(count_of(first.output, "Reading file "), COUNT);
    EXPECT_EQ(directory_entries(scratch.path()), names);
    for (int i = 0; i < COUNT; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string scrambled = read_file(scratch / names[i]);
        ASSERT_TRUE(same_bytes(scrambled, scrambled_form(images[i])));
        for (const ParsedChunk& parsed : parse_chunks(scrambled))
            EXPECT_TRUE(parsed.crc_ok) << parsed.type;
        DecodedPng refused = decode_png(scrambled);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find("KvRL"), std::string::npos) << refused.error;
    }

    ProcessResult second = run_in_parallel(scratch.path(), names);
    EXPECT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(directory_entries(scratch.path()), names);
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(same_bytes(read_file(scratch / names[i]), images[i])) << names[i];
}

// Runs on one file take turns, each waiting for the lock of the one before:
// all 16 end with 0, and since 16 is even the image comes back.
TEST(KavrelBatch, SixteenAtOnceOnOneFile)
{
    const std::string image = write_png({.width = 200, .height = 100, .idat_size = 2000});
    ScratchDirectory scratch;
    write_file(scratch / "pic.png", image);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProcessResult result =
            run_in_parallel(scratch.path(), std::vector<std::string>(16, "pic.png"));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(count_of(result.output, "Reading file "), 16);
        EXPECT_EQ(count_of(result.output, "Error!"), 0);
        EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), image));
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

// ---------------------------------------------------------------------------

// Reads the file as a careful reader does while runs replace it: under a
// shared lock, on the file that the name gives once the lock is held. Every
// version it sees must be whole, the in-place rewrite of a hard-linked file
// included, since a run holds its lock until its result is in place.
class LockedReader {
public:
    LockedReader(fs::path path, std::vector<std::string> valid)
        : path_(std::move(path)), valid_(std::move(valid)), thread_([this] { run(); })
    {
    }
    ~LockedReader() { stop(); }
    LockedReader(const LockedReader&) = delete;
    LockedReader& operator=(const LockedReader&) = delete;

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int reads() const { return reads_; }
    int broken() const { return broken_; }

private:
    void run()
    {
        while (!stopping_) {
            int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat locked = {};
            struct stat named = {};
            if (flock(fd, LOCK_SH) == 0 && fstat(fd, &locked) == 0 &&
                stat(path_.c_str(), &named) == 0 && locked.st_ino == named.st_ino) {
                std::string seen(static_cast<std::size_t>(locked.st_size), '\0');
                ssize_t got = pread(fd, seen.data(), seen.size(), 0);
                seen.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                ++reads_;
                if (std::find(valid_.begin(), valid_.end(), seen) == valid_.end())
                    ++broken_;
            }
            close(fd);
        }
    }

    fs::path path_;
    std::vector<std::string> valid_;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> reads_ = 0;
    std::atomic<int> broken_ = 0;
    std::thread thread_;  // last: it starts once the rest is set up
};

// N runs on one file at once: each that ends with 0 toggles it exactly once,
// whatever the order. The staggered cases widen the classic gap on purpose:
// the first run's sync is delayed, and the second starts meanwhile, so that it
// opens the file the first run is about to replace and waits for its lock.
TEST(KavrelLock, EveryRunThatSucceedsTogglesTheFileOnce)
{
    const struct {
        const char* name;
        int runs;
        bool hard_linked;  // runs alternate between two names of one file
        bool staggered;
        int rounds;
    } cases[] = {
        {"two at once", 2, false, false, 40},
        {"five at once", 5, false, false, 20},
        {"three at once on two names of one file", 3, true, false, 20},
        {"a second run while the first puts its result in place", 2, false, true, 6},
        {"the same on two names of one file", 2, true, true, 6},
    };
    const std::vector<std::string> delayed_sync =
        under_strace("fsync,fdatasync:delay_enter=300000");
    const std::string image = write_png({.width = 300, .height = 200, .idat_size = 4096});
    const std::string scrambled = scrambled_form(image);
    int untried_cases = 0;
    int tried = 0;
    int lost = 0;
    int broken_reads = 0;
    int reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.staggered && delayed_sync.empty()) {
            ++untried_cases;
            continue;
        }
        ScratchDirectory scratch;
        write_file(scratch / "a.png", image);
        std::vector<std::string> names = {"a.png"};
        if (c.hard_linked) {
            fs::create_hard_link(scratch / "a.png", scratch / "b.png");
            names.push_back("b.png");
        }
        std::string before = image;
        LockedReader reader(scratch / "a.png", {image, scrambled});
        for (int round = 0; round < c.rounds; ++round) {
            std::vector<std::unique_ptr<KavrelRun>> runs;
            for (int i = 0; i < c.runs; ++i) {
                const std::string& name = names[static_cast<std::size_t>(i) % names.size()];
                if (c.staggered && i == 0) {
                    runs.push_back(std::make_unique<KavrelRun>(
                        scratch.path(), name,
                        KavrelRunOptions{.output_to_pipe = true, .prefix = delayed_sync}));
                    // Its pass is done: it is about to sync and replace.
                    EXPECT_TRUE(runs.back()->wait_for("Chunk: IEND", 1));
                } else {
                    runs.push_back(std::make_unique<KavrelRun>(scratch.path(), name, false));
                }
            }
            int succeeded = 0;
            for (auto& run : runs) {
                int status = run->wait();
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    ++succeeded;
            }
            const std::string after = read_file(scratch / "a.png");
            const std::string& expected =
                succeeded % 2 == 0 ? before : (before == image ? scrambled : image);
            ++tried;
            if (after != expected) {
                ++lost;
                ADD_FAILURE() << "round " << round << ": " << succeeded
                              << " runs ended with 0, but the file did not toggle as often";
            }
            EXPECT_EQ(leftovers(scratch.path(), names), std::vector<std::string>{});
            before = after;
        }
        reader.stop();
        reads += reader.reads();
        broken_reads += reader.broken();
        EXPECT_EQ(reader.broken(), 0) << "of " << reader.reads() << " locked reads";
    }
    std::printf("rounds of runs at once on one file: %d tried, %d lost; %d locked reads, %d of "
                "them not a whole form\n",
                tried, lost, reads, broken_reads);
    if (untried_cases > 0)
        GTEST_SKIP() << untried_cases << " staggered cases need " << STRACE
                     << ", which cannot trace here";
}

}  // namespace
