// kavrel over many names at once, each file's run on a thread of a pool:
// whatever ends, stops or fails the batch, every file is whole (as it was,
// or as its own run leaves it), nothing is left beside the files but what a
// SIGKILL cannot clean up, and no more of that than files were in flight.
// The oracle for every file is kavrel run on it alone. What is checked never
// depends on how fast the machine is: the moments of the kills are spread
// over a batch measured here, and every outcome of every kill must hold.
#include "tests/failing_fs_mount.h"
#include "tests/kavrel_fixture.h"
#include "tests/kavrel_runs.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int AT_ONCE = 4;
const std::string AT_ONCE_SETTING = "KAVREL_JOBS=" + std::to_string(AT_ONCE);
const std::regex TEMP_NAME("kavrel\\.tmp\\.[A-Za-z0-9]{6}");

// Both forms of every file of a batch, each made by kavrel on the file alone.
struct Forms {
    std::string original;
    std::string scrambled;

    bool whole(const std::string& bytes) const { return bytes == original || bytes == scrambled; }
    const std::string& other(const std::string& bytes) const
    {
        return bytes == original ? scrambled : original;
    }
};

std::string scrambled_alone(const std::string& image)
{
    ScratchDirectory alone;
    write_file(alone / "pic.png", image);
    EXPECT_EQ(run_kavrel({"pic.png"}, alone.path()).status, 0);
    return read_file(alone / "pic.png");
}

// A folder of `count` images: every third one of so many small chunks that
// its lines far outgrow a pipe, the others small real images; chunks of
// `chunk_size` bytes make the large ones large on disk too. With
// `linked_pair`, the last two names are two links of one file, which is
// rewritten in place.
class BatchFolder {
public:
    explicit BatchFolder(int count, std::size_t chunk_size = 48, bool linked_pair = false)
    {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%02d.png", i);
            const bool large = i % 3 == 0 || (linked_pair && i == count - 2);
            const std::string image =
                large ? image_of_many_chunks(3000 + 100 * i, chunk_size, static_cast<unsigned>(i))
                      : write_png({.width = 40, .seed = static_cast<unsigned>(100 + i)});
            names_.emplace_back(name);
            if (linked_pair && i == count - 1) {
                fs::create_hard_link(scratch_ / names_[names_.size() - 2], scratch_ / name);
                forms_[name] = forms_[names_[names_.size() - 2]];
                continue;
            }
            forms_[name] = {image, scrambled_alone(image)};
            write_file(scratch_ / name, image);
        }
    }

    const fs::path& path() const { return scratch_.path(); }
    const std::vector<std::string>& names() const { return names_; }
    const Forms& forms(const std::string& name) const { return forms_.at(name); }
    // What runs naming one file each, on its original, print one after another.
    std::string single_runs_output() const
    {
        std::string output;
        for (const std::string& name : names_) {
            ScratchDirectory alone;
            write_file(alone / name, forms(name).original);
            output += run_kavrel({name}, alone.path()).output;
        }
        return output;
    }

    // The entries that are not the batch's files: each must be a temporary
    // file of kavrel's own pattern, and is removed.
    int remove_leftovers() const
    {
        int found = 0;
        for (const std::string& name : directory_entries(scratch_.path())) {
            if (forms_.count(name) != 0)
                continue;
            EXPECT_TRUE(std::regex_match(name, TEMP_NAME)) << "left behind: " << name;
            fs::remove(scratch_ / name);
            ++found;
        }
        return found;
    }

private:
    ScratchDirectory scratch_;
    std::vector<std::string> names_;
    std::map<std::string, Forms> forms_;
};

KavrelRun start_batch(const BatchFolder& folder, bool output_to_pipe,
                      const std::vector<std::string>& flags = {})
{
    const std::vector<std::string>& names = folder.names();
    return KavrelRun(folder.path(), names.front(),
                     {.output_to_pipe = output_to_pipe,
                      .environment = {AT_ONCE_SETTING},
                      .flags = flags,
                      .more_names = std::vector<std::string>(names.begin() + 1, names.end())});
}

// How a batch is ended: after a delay from its start, or once its output
// holds a number of lines (the pool's threads run on meanwhile, ahead of what
// is printed).
struct Moment {
    Clock::duration delay{};
    int lines = 0;  // 0: by delay
};

std::string describe(const Moment& moment)
{
    if (moment.lines > 0)
        return "after " + std::to_string(moment.lines) + " lines";
    return "after " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::microseconds>(moment.delay).count()) +
           " us";
}

std::vector<Moment> moments(Clock::duration whole_batch, int total_lines, int spread)
{
    std::vector<Moment> result;
    result.reserve(static_cast<std::size_t>(spread) + 5);
    for (int i = 0; i < spread; ++i)
        result.push_back({.delay = whole_batch * 12 / 10 * i / (spread - 1)});
    for (int lines : {1, 40, total_lines / 8, total_lines / 3, total_lines * 2 / 3})
        result.push_back({.lines = std::max(lines, 1)});
    return result;
}

// Every outcome of a batch ended by a signal at any moment: each file whole,
// and for a signal that can be caught, nothing left beside the files; a
// SIGKILL leaves at most one temporary file for each file in flight (the
// moment between the naming of a result and its rename). The pipe of the
// output, unread, stops the printing but none of the threads; the reader
// going away ends the batch by SIGPIPE.
TEST(KavrelAtOnce, EndedAtAnyMomentEveryFileIsWhole)
{
    for (int signal_number : {SIGKILL, SIGINT, SIGTERM, SIGPIPE}) {
        // A SIGKILL may cut a rewrite in place: the file with two names is
        // among the others only for the signals that can be caught, which
        // wait for it.
        BatchFolder folder(12, 1024, signal_number != SIGKILL);
        const Clock::time_point start = Clock::now();
        std::vector<std::string> command = {KAVREL};
        command.insert(command.end(), folder.names().begin(), folder.names().end());
        ProcessResult measured = run_program(command, {.working_directory = folder.path(),
                                                       .set_environment = {AT_ONCE_SETTING},
                                                       .unset_environment = {"KAVREL_KEY"}});
        const Clock::duration whole_batch = Clock::now() - start;
        ASSERT_EQ(measured.status, 0) << measured.errors;
        const int total_lines =
            static_cast<int>(std::count(measured.output.begin(), measured.output.end(), '\n'));

        int finished = 0, killed = 0, left = 0;
        for (const Moment& moment : moments(whole_batch, total_lines, 8)) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + describe(moment));
            KavrelRun run = start_batch(folder, moment.lines > 0 || signal_number == SIGPIPE);
            ASSERT_TRUE(run.started());
            if (moment.lines > 0)
                EXPECT_TRUE(run.wait_for("\n", moment.lines));
            else
                std::this_thread::sleep_for(moment.delay);
            if (signal_number == SIGPIPE)
                run.close_output();
            else
                run.send(signal_number);
            const int status = run.wait();
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0) << "it ended before the signal came";
                ++finished;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), signal_number);
                ++killed;
            }
            for (const std::string& name : folder.names()) {
                ASSERT_TRUE(folder.forms(name).whole(read_file(folder.path() / name)))
                    << name << " is neither its original nor its whole result";
            }
            const int leftovers = folder.remove_leftovers();
            if (signal_number == SIGKILL) {
                EXPECT_LE(leftovers, AT_ONCE);
                left += leftovers;
            } else {
                EXPECT_EQ(leftovers, 0);
            }
        }
        std::printf("%s: %d batches ended by it, %d finished first, %d temporary files left\n",
                    strsignal(signal_number), killed, finished, left);
    }
}

// A batch stopped (SIGSTOP, as by Ctrl-Z) and let go on at any moment ends
// as if it had never been stopped: the same lines, every file toggled.
TEST(KavrelAtOnce, StoppedAndContinuedItEndsAsIfNever)
{
    BatchFolder folder(9);
    const std::string expected = folder.single_runs_output();
    const int total = static_cast<int>(std::count(expected.begin(), expected.end(), '\n'));
    const int stops[] = {1, 30, total / 4, total / 2, total - 5};
    for (std::size_t round = 0; round < std::size(stops); ++round) {
        const int lines = stops[round];
        // Every round toggles every file: the first, third and fifth scramble.
        const bool scrambled = round % 2 == 0;
        SCOPED_TRACE("stopped after " + std::to_string(lines) + " lines");
        KavrelRun run = start_batch(folder, true);
        ASSERT_TRUE(run.wait_for("\n", lines));
        run.send(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run.send(SIGCONT);
        const std::string output = run.read_to_end();
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (scrambled) {
            EXPECT_EQ(output, expected);
        }
        for (const std::string& name : folder.names()) {
            const Forms& forms = folder.forms(name);
            EXPECT_TRUE(same_bytes(read_file(folder.path() / name),
                                   scrambled ? forms.scrambled : forms.original))
                << name;
        }
        EXPECT_EQ(folder.remove_leftovers(), 0);
    }
}

// Two batches with -s at once over the same folder, one in the order of the
// names and one the other way round: each file is scrambled once, by
// whichever batch got its lock first, and the other batch leaves it as it
// is. Neither waits for the other for ever.
TEST(KavrelAtOnce, TwoBatchesAtOnceScrambleEachFileOnce)
{
    BatchFolder folder(24);
    std::vector<std::string> reversed(folder.names().rbegin(), folder.names().rend());
    for (const char* flag : {"-s", "-r"}) {
        SCOPED_TRACE(flag);
        const bool scrambling = std::string(flag) == "-s";
        // Each ends within seconds, or the test fails.
        KavrelRun forward(folder.path(), folder.names().front(),
                          {.output_to_pipe = true,
                           .prefix = {"/usr/bin/timeout", "30"},
                           .environment = {AT_ONCE_SETTING},
                           .flags = {flag},
                           .more_names = std::vector<std::string>(folder.names().begin() + 1,
                                                                  folder.names().end())});
        KavrelRun backward(
            folder.path(), reversed.front(),
            {.output_to_pipe = true,
             .prefix = {"/usr/bin/timeout", "30"},
             .environment = {AT_ONCE_SETTING},
             .flags = {flag},
             .more_names = std::vector<std::string>(reversed.begin() + 1, reversed.end())});
        // Both outputs read at once, so that neither waits on a full pipe.
        std::string backward_output;
        std::thread reader([&] { backward_output = backward.read_to_end(); });
        const std::string forward_output = forward.read_to_end();
        reader.join();
        EXPECT_EQ(forward.wait(), 0) << forward_output;
        EXPECT_EQ(backward.wait(), 0) << backward_output;
        const std::string left =
            scrambling ? "Already scrambled, left as it is\n" : "Not scrambled, left as it is\n";
        for (const std::string& name : folder.names()) {
            const Forms& forms = folder.forms(name);
            EXPECT_TRUE(same_bytes(read_file(folder.path() / name),
                                   scrambling ? forms.scrambled : forms.original))
                << name;
            const std::string reading = "Reading file " + name + "\n";
            const int left_alone =
                (forward_output.find(reading + left) != std::string::npos ? 1 : 0) +
                (backward_output.find(reading + left) != std::string::npos ? 1 : 0);
            EXPECT_EQ(left_alone, 1) << name << " was not done exactly once";
        }
        EXPECT_EQ(folder.remove_leftovers(), 0);
    }
}

// A batch whose files lie on disks that fail: one full, where the result
// does not fit, one that loses a write-back of the result (its sync fails
// with EIO). Their runs fail, each file as it was, and named on standard
// error; the files around them are done as their own runs do them.
TEST(KavrelAtOnce, AFailingDiskFailsOnlyItsFiles)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    ScratchDirectory scratch;
    const std::string image = image_of_many_chunks(320, std::size_t{64} * 1024);
    write_file(scratch / "image.png", image);
    // Room for the file, not for its result beside it.
    SmallDisk full(scratch / "full", std::size_t{30} << 20);
    ASSERT_TRUE(full.mounted());
    write_file(full.path() / "pic.png", image);
    std::unique_ptr<FailingMount> losing;
    if (failing_fs_unavailable().empty()) {
        losing = std::make_unique<FailingMount>(scratch / "image.png", std::size_t{1} << 20,
                                                scratch / "losing", image.size(), true);
        if (!losing->ready())
            losing.reset();
    }
    const std::vector<std::string> small = {"a.png", "b.png", "c.png"};
    std::map<std::string, Forms> forms;
    for (std::size_t i = 0; i < small.size(); ++i) {
        const std::string png = write_png({.seed = static_cast<unsigned>(7 + i)});
        forms[small[i]] = {png, scrambled_alone(png)};
        write_file(scratch / small[i], png);
    }
    // Where the pass meets the full disk, its run alone shows: the file, and
    // the room left, are as they were after it.
    const ProcessResult full_alone = run_kavrel({"full/pic.png"}, scratch.path());
    ASSERT_EQ(full_alone.status, 255);
    std::vector<std::string> names = {"a.png", "full/pic.png", "b.png"};
    if (losing)
        names.push_back("losing/pic.png");
    names.push_back("c.png");

    std::vector<std::string> command = {"/usr/bin/timeout", "30", KAVREL};
    command.insert(command.end(), names.begin(), names.end());
    ProcessResult result = run_program(command, {.working_directory = scratch.path(),
                                                 .set_environment = {AT_ONCE_SETTING},
                                                 .unset_environment = {"KAVREL_KEY"}});
    EXPECT_EQ(result.status, 255);
    std::string errors = "kavrel: full/pic.png: Temp File writing Error!\n";
    if (losing)
        errors += "kavrel: losing/pic.png: Temp File writing Error!\n";
    EXPECT_EQ(result.errors, errors);
    std::string expected;
    for (const std::string& name : names) {
        if (name == "full/pic.png") {
            expected += full_alone.output;
            continue;
        }
        expected += "Reading file " + name + "\n";
        if (forms.count(name) != 0) {
            expected += progress_of(forms[name].original);
            EXPECT_TRUE(same_bytes(read_file(scratch / name), forms[name].scrambled)) << name;
        } else {
            expected += progress_of(image) + "Temp File writing Error!\n";
        }
    }
    EXPECT_TRUE(same_bytes(result.output, expected));
    EXPECT_TRUE(same_bytes(read_file(full.path() / "pic.png"), image));
    EXPECT_EQ(directory_entries(full.path()), std::vector<std::string>{"pic.png"});
    if (losing) {
        EXPECT_TRUE(same_bytes(read_file(scratch / "losing" / "pic.png"), image));
        EXPECT_EQ(directory_entries(scratch / "losing"), std::vector<std::string>{"pic.png"});
    }
}

// Standard output fails in the middle of a batch (the disk of the file it
// writes to is full, while the first file's lines go out): the batch stops
// with 255, handing out no more names, every file is whole, nothing is left
// beside them, and what reached the output is the start of what the files'
// own runs print.
TEST(KavrelAtOnce, OutputFailingMidBatchStopsIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
    BatchFolder folder(40);
    const std::string expected = folder.single_runs_output();
    ScratchDirectory scratch;
    SmallDisk output_disk(scratch / "output", std::size_t{64} * 1024);
    ASSERT_TRUE(output_disk.mounted());
    std::vector<std::string> command = {"/usr/bin/timeout", "30", KAVREL};
    command.insert(command.end(), folder.names().begin(), folder.names().end());
    ProcessResult result = run_program(command, {.working_directory = folder.path(),
                                                 .set_environment = {AT_ONCE_SETTING},
                                                 .unset_environment = {"KAVREL_KEY"},
                                                 .output_path = output_disk.path() / "out"});
    const std::string written = read_file(output_disk.path() / "out");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(expected.starts_with(written)) << written.size() << " bytes written";
    int done = 0;
    for (const std::string& name : folder.names()) {
        const std::string bytes = read_file(folder.path() / name);
        ASSERT_TRUE(folder.forms(name).whole(bytes)) << name;
        done += bytes == folder.forms(name).scrambled ? 1 : 0;
    }
    EXPECT_LT(done, static_cast<int>(folder.names().size())) << "the batch did not stop";
    EXPECT_EQ(folder.remove_leftovers(), 0);
}

}  // namespace
