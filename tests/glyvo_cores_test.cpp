// glyvo on several cores: a regular file with ON_CORES_FROM bytes or more to
// read is read a block (WORKER_BLOCK_SIZE) at a time at its offsets, the
// blocks converted at once by several workers and written in order. Every
// run is held to the same run on one core (taskset narrows its affinity to
// one core, and glyvo then reads the file from start to end as it always
// did) and to the oracles, on text whose block boundaries cut characters in
// every way; and where the disk fails, standard input is such a file, no
// thread or no memory can be had, or the reader of the output leaves.
#include "accent/convert.h"
#include "tests/accent_oracle.h"
#include "tests/failing_fs_mount.h"
#include "tests/iconv_oracle.h"
#include "tests/kavrel_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string GLYVO = GLYVO_PROGRAM;
const std::string TASKSET = "/usr/bin/taskset";
const std::string PRLIMIT = "/usr/bin/prlimit";
const std::string TIMEOUT = "/usr/bin/timeout";

struct ModeFlags {
    const char* name;
    Mode mode;
    bool utf8;
    std::vector<std::string> flags;
};

const ModeFlags EVERY_MODE[] = {
    {"ascii", Mode::ASCII, false, {}},        {"html", Mode::HTML, false, {"-t"}},
    {"dos", Mode::DOS, false, {"-d"}},        {"win", Mode::WIN, false, {"-w"}},
    {"inform", Mode::INFORM, false, {"-i"}},  {"utf8_ascii", Mode::ASCII, true, {"-u"}},
    {"utf8_html", Mode::HTML, true, {"-tu"}}, {"utf8_dos", Mode::DOS, true, {"-du"}},
    {"utf8_win", Mode::WIN, true, {"-wu"}},   {"utf8_inform", Mode::INFORM, true, {"-iu"}},
};

const ModeFlags& mode_named(std::string_view name)
{
    for (const ModeFlags& mode : EVERY_MODE) {
        if (name == mode.name)
            return mode;
    }
    ADD_FAILURE() << "no mode " << name;
    return EVERY_MODE[0];
}

std::vector<std::string> glyvo(const std::vector<std::string>& flags, const std::string& file = "")
{
    std::vector<std::string> words{GLYVO};
    words.insert(words.end(), flags.begin(), flags.end());
    if (!file.empty())
        words.push_back(file);
    return words;
}

// `command` with its affinity narrowed to the first core this process may
// use: glyvo then has no second core to give workers.
std::vector<std::string> on_one_core(std::vector<std::string> command)
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int first = 0;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        while (first + 1 < CPU_SETSIZE && !CPU_ISSET(first, &cores))
            ++first;
    }
    command.insert(command.begin(), {TASKSET, "--cpu-list", std::to_string(first)});
    return command;
}

// A character or malformed sequence at a block boundary: the first `before`
// of its bytes end one block, the rest begin the next.
struct Seam {
    std::string bytes;
    std::size_t before;
};

// Every length of character at every cut; sequences that turn out malformed
// only in the next block; runs of continuation bytes longer than any
// character, alone and after one; the byte-order mark, which only the start
// of the input drops; and Latin-1 letters, which the byte modes rewrite.
// clang-format off
const Seam SEAMS[] = {
    {"\xC3\xA0", 1},                  // à
    {"\xE2\x80\x99", 1},              // the apostrophe ’
    {"\xE2\x80\x99", 2},
    {"\xE2\x94\x80", 2},              // box drawing, which code page 850 has
    {"\xF0\x9F\x98\x80", 1},          // a character past U+FFFF
    {"\xF0\x9F\x98\x80", 2},
    {"\xF0\x9F\x98\x80", 3},
    {"\xEF\xBB\xBF", 0},              // the byte-order mark, beginning a block past the start
    {"\xEF\xBB\xBF", 1},
    {"\xE2\x82" "A", 2},              // cut by a letter after the boundary
    {"\xF0\x9F\x98" "z", 3},
    {"\xC3" "b", 1},
    {"\xC3\xC3\xA9", 1},              // a lead byte, then a whole é
    {"\xC3\xC3\xA9", 2},
    {"\x80\x80\x80\x80\x80\x80", 3},  // continuation bytes only
    {"\x80\x80\x80\x80\x80\x80", 1},
    {"\xC3\xA0\x80\x80\x80\x80", 2},  // à, then continuation bytes
    {"\xF0\x9F\x98\x80\x80", 4},      // a whole character, then one more continuation byte
    {"\xE0\x80\x80", 1},              // overlong
    {"\xED\xA0\x80", 2},              // a surrogate
    {"\xF4\x90\x80\x80", 2},          // past U+10FFFF
    {"\xE0\xE8\xE9&", 2},             // Latin-1 letters and an ampersand
};
// clang-format on

// Italian text in UTF-8 between the seams, typographic quotes and a line of
// box drawing among it; each word under 32 bytes.
// clang-format off
const char* const WORDS[] = {"caff\xC3\xA8 ",        "& ",
                             "pi\xC3\xB9 ",           "citt\xC3\xA0, ",
                             "\xE2\x80\x9C" "dice\xE2\x80\x9D ", "l\xE2\x80\x99" "acqua ",
                             "\xE2\x94\x80\xE2\x94\x80\n", "la casa della strada\n"};
// clang-format on

// `blocks` blocks of text that begins with a byte-order mark, has a seam at
// every block boundary, the seams in turn, and ends in a cut character.
std::string text_across_blocks(std::size_t blocks)
{
    std::string text = "\xEF\xBB\xBF";
    std::size_t word = 0;
    auto words_up_to = [&](std::size_t end) {
        while (text.size() + 32 < end)
            text += WORDS[word++ % std::size(WORDS)];
        text.resize(end, ' ');
    };
    for (std::size_t boundary = 1; boundary < blocks; ++boundary) {
        const Seam& seam = SEAMS[(boundary - 1) % std::size(SEAMS)];
        words_up_to(boundary * WORKER_BLOCK_SIZE - seam.before);
        text += seam.bytes;
    }
    words_up_to(blocks * WORKER_BLOCK_SIZE - 1000);
    return text + "\xE2\x80";
}

// Enough blocks for the workers, and for every seam at a boundary.
const std::size_t BLOCKS = ON_CORES_FROM / WORKER_BLOCK_SIZE + std::size(SEAMS);
static_assert(ON_CORES_FROM % WORKER_BLOCK_SIZE == 0);

const std::string& large_text()
{
    static const std::string text = text_across_blocks(BLOCKS);
    return text;
}

// What glyvo writes for `input` in `mode`, and the "?" it counts.
Utf8Expected oracle(const ModeFlags& mode, const std::string& input)
{
    if (!mode.utf8)
        return {expected_for(mode.mode, input), 0};
    if (mode.mode == Mode::WIN)
        return {iconv({"-f", "CP850", "-t", "UTF-8"}, input), 0};
    static const Cp850Repertoire cp850 = cp850_from_iconv();
    return expected_utf8_for(mode.mode, input, cp850);
}

// The run on several cores ended as the run on one core did.
void expect_same_run(const ProcessResult& on_cores, const ProcessResult& one_core)
{
    EXPECT_TRUE(same_bytes(on_cores.output, one_core.output)) << "against one core";
    EXPECT_EQ(on_cores.errors, one_core.errors);
    EXPECT_EQ(on_cores.status, one_core.status);
}

void PrintTo(const ModeFlags& mode, std::ostream* out)
{
    *out << mode.name;
}

class GlyvoOnCores : public testing::TestWithParam<ModeFlags> {};

TEST_P(GlyvoOnCores, BlockBoundariesCutCharactersInEveryWay)
{
    const ModeFlags& mode = GetParam();
    const std::string& input = large_text();
    ScratchDirectory scratch;
    write_file(scratch / "text.txt", input);
    const std::vector<std::string> command = glyvo(mode.flags, (scratch / "text.txt").string());
    const ProcessResult on_cores = run_program(command);
    expect_same_run(on_cores, run_program(on_one_core(command)));
    const Utf8Expected expected = oracle(mode, input);
    EXPECT_TRUE(same_bytes(on_cores.output, expected.output)) << "against the oracle";
    EXPECT_EQ(on_cores.errors,
              expected.lost_characters > 0 ? lost_line(expected.lost_characters) : "");
    EXPECT_EQ(on_cores.status, expected.lost_characters > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, GlyvoOnCores, testing::ValuesIn(EVERY_MODE),
                         [](const testing::TestParamInfo<ModeFlags>& info) {
                             return std::string(info.param.name);
                         });

// Each named file on its own, the large ones on cores and the small one not:
// a character cut by a file's end is not finished by the next file, and
// each file's byte-order mark and lost characters are its own.
TEST(GlyvoOnCoresFiles, SeveralLargeFilesInOneRunEachOnItsOwn)
{
    ScratchDirectory scratch;
    const std::string& large = large_text();
    write_file(scratch / "large.txt", large);
    write_file(scratch / "small.txt", "\xA9 la fine\n");
    const std::vector<std::string> names = {"large.txt", "small.txt", "large.txt"};
    for (const char* flags : {"-t", "-du", "-u"}) {
        SCOPED_TRACE(flags);
        std::vector<std::string> command = {GLYVO, flags};
        command.insert(command.end(), names.begin(), names.end());
        const ProcessResult on_cores = run_program(command, {.working_directory = scratch.path()});
        expect_same_run(on_cores,
                        run_program(on_one_core(command), {.working_directory = scratch.path()}));
        std::string alone;
        for (const std::string& name : names)
            alone +=
                run_program({GLYVO, flags, name}, {.working_directory = scratch.path()}).output;
        EXPECT_TRUE(same_bytes(on_cores.output, alone)) << "against one run per file";
    }
}

// A disk whose reads fail from a byte on: what was read before the failure
// is written as one core writes it (a character the failure cut is held, as
// a read holds it, and never written), and the run ends with 255, silent.
// The failure falls in the middle of a block, at a block's start, and in
// the first bytes of a block, which the worker on the block before reads to
// find where its last character ends.
TEST(GlyvoOnCoresFiles, AFailingDiskEndsTheOutputWhereOneCoreEndsIt)
{
    if (!failing_fs_unavailable().empty())
        GTEST_SKIP() << failing_fs_unavailable();
    const std::string& input = large_text();
    ScratchDirectory scratch;
    write_file(scratch / "image.txt", input);
    // A boundary that cuts a four-byte character after its first byte.
    std::size_t cut_four = 0;
    while (SEAMS[cut_four].bytes != "\xF0\x9F\x98\x80" || SEAMS[cut_four].before != 1)
        ++cut_four;
    const std::size_t boundary = (cut_four + 1 + std::size(SEAMS)) * WORKER_BLOCK_SIZE;
    // clang-format off
    const std::size_t fail_at[] = {1000, 5 * WORKER_BLOCK_SIZE + 777, 9 * WORKER_BLOCK_SIZE,
                                   boundary + 1, boundary + 2, input.size() - 10};
    // clang-format on
    for (std::size_t at : fail_at) {
        SCOPED_TRACE("reads fail from byte " + std::to_string(at));
        ASSERT_LT(at, input.size());
        FailingMount mount(scratch / "image.txt", at, scratch / "disk", input.size());
        if (!mount.ready()) {
            if (!mount.refusal().empty())
                GTEST_SKIP() << mount.refusal();
            FAIL() << "failing_fs did not mount: " << mount.log();
        }
        for (const char* flags : {"-t", "-d", "-u", "-du"}) {
            SCOPED_TRACE(flags);
            const std::vector<std::string> command = {TIMEOUT, "20", GLYVO, flags, "pic.png"};
            const ProcessOptions in_disk{.working_directory = scratch / "disk"};
            const ProcessResult on_cores = run_program(command, in_disk);
            expect_same_run(on_cores, run_program(on_one_core(command), in_disk));
            EXPECT_EQ(on_cores.status, 255);
            EXPECT_EQ(on_cores.errors, "");
            if (std::string_view(flags) == "-t") {
                EXPECT_TRUE(
                    same_bytes(on_cores.output, expected_for(Mode::HTML, input.substr(0, at))));
            }
        }
    }
}

// Standard input, a large file: converted from where its offset stands,
// and left at the end, as a read to the end leaves it, so that what reads
// it next finds nothing more. Started inside the byte-order mark, and
// inside a character.
TEST(GlyvoOnCoresFiles, StandardInputFromItsOffsetToItsEnd)
{
    const std::string& input = large_text();
    ScratchDirectory scratch;
    write_file(scratch / "text.txt", input);
    const struct {
        const ModeFlags& mode;
        std::size_t skip;
    } cases[] = {{mode_named("html"), 1001},
                 {mode_named("utf8_dos"), 2},
                 {mode_named("utf8_ascii"), 3 * WORKER_BLOCK_SIZE - 1},
                 {mode_named("dos"), 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.name) + " from byte " + std::to_string(c.skip));
        // dd moves the offset and reads nothing; cat then prints what glyvo left.
        const std::string script =
            "exec < \"$1\" && dd bs=1 skip=\"$2\" count=0 2>/dev/null && shift 2 && \"$@\"; "
            "status=$?; cat; exit $status";
        std::vector<std::string> command = {
            "/bin/sh", "-c", script, "sh", (scratch / "text.txt").string(), std::to_string(c.skip)};
        const std::vector<std::string> run = glyvo(c.mode.flags);
        command.insert(command.end(), run.begin(), run.end());
        const ProcessResult on_cores = run_program(command);
        expect_same_run(on_cores, run_program(on_one_core(command)));
        const Utf8Expected expected = oracle(c.mode, input.substr(c.skip));
        EXPECT_TRUE(same_bytes(on_cores.output, expected.output));
        EXPECT_EQ(on_cores.status, expected.lost_characters > 0 ? 1 : 0);
    }
}

// glyvo started with standard input and output on the given descriptors;
// its exit status, as run_program gives it.
int run_on(const std::vector<std::string>& command, int input, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    std::vector<std::string> strings = command;
    std::vector<char*> argv = pointers_to(strings);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int largest_pipe()
{
    int largest = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> largest;
    return largest;
}

struct PipeSizes {
    int input = -1;
    int output = -1;
};

// The sizes of glyvo -t's input and output pipes after a run that is given
// a line of text, both pipes `set_before` bytes large first where it is not
// 0; the output as ever, and nothing said.
PipeSizes pipe_sizes_after(std::vector<std::string> command, int set_before)
{
    command.insert(command.end(), {GLYVO, "-t"});
    PipeSizes sizes;
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return sizes;
    }
    const std::string text = "perch\xE9 & citt\xE0\n";
    bool set = set_before == 0 || (fcntl(input[0], F_SETPIPE_SZ, set_before) == set_before &&
                                   fcntl(output[0], F_SETPIPE_SZ, set_before) == set_before);
    if (set && write(input[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        close(input[1]);
        input[1] = -1;
        // Small enough for the pipe: glyvo ends before its output is read.
        EXPECT_EQ(run_on(command, input[0], output[1]), 0);
        close(output[1]);
        output[1] = -1;
        sizes = {fcntl(input[0], F_GETPIPE_SZ), fcntl(output[0], F_GETPIPE_SZ)};
        char written[256];
        ssize_t got = read(output[0], written, sizeof written);
        EXPECT_EQ(std::string(written, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
                  expected_for(Mode::HTML, text));
    }
    for (int fd : {input[0], input[1], output[0], output[1]}) {
        if (fd >= 0)
            close(fd);
    }
    return sizes;
}

const std::vector<std::string> AS_NOBODY = {SETPRIV, "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// The pipes glyvo reads and writes are made as large as an ordinary user may
// make one, whoever runs it.
TEST(GlyvoPipes, MadeAsLargeAsAnOrdinaryUserMay)
{
    const int largest = largest_pipe();
    if (largest <= 0)
        GTEST_SKIP() << "/proc/sys/fs/pipe-max-size cannot be read";
    PipeSizes sizes = pipe_sizes_after({}, 0);
    EXPECT_EQ(sizes.input, largest);
    EXPECT_EQ(sizes.output, largest);
    if (geteuid() != 0)
        return;  // only root runs another user
    sizes = pipe_sizes_after(AS_NOBODY, 0);
    EXPECT_EQ(sizes.input, largest) << "as an ordinary user";
    EXPECT_EQ(sizes.output, largest) << "as an ordinary user";
}

// A pipe that root made larger than an ordinary user may stays so.
TEST(GlyvoPipes, NeverMadeSmaller)
{
    const int largest = largest_pipe();
    if (largest <= 0)
        GTEST_SKIP() << "/proc/sys/fs/pipe-max-size cannot be read";
    int probe[2];
    ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
    bool can_enlarge = fcntl(probe[0], F_SETPIPE_SZ, 2 * largest) == 2 * largest;
    close(probe[0]);
    close(probe[1]);
    if (!can_enlarge)
        GTEST_SKIP() << "no pipe past pipe-max-size here (that needs CAP_SYS_RESOURCE)";
    for (const std::vector<std::string>& as : {std::vector<std::string>{}, AS_NOBODY}) {
        PipeSizes sizes = pipe_sizes_after(as, 2 * largest);
        EXPECT_EQ(sizes.input, 2 * largest);
        EXPECT_EQ(sizes.output, 2 * largest);
    }
}

// Where the system gives no thread (a limit of one process for the user)
// or not the memory for the workers' buffers (a limit on the address
// space), glyvo converts a large file on one core, to the same output.
TEST(GlyvoOnCoresFiles, NoThreadOrNoMemoryForTheWorkersConvertsOnOneCore)
{
    const std::string& input = large_text();
    ScratchDirectory scratch;
    fs::permissions(scratch.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    write_file(scratch / "text.txt", input);
    const std::string text = (scratch / "text.txt").string();
    for (const char* flags : {"-t", "-d", "-du"}) {
        SCOPED_TRACE(flags);
        const ProcessResult one_core = run_program(on_one_core({GLYVO, flags, text}));
        // A user with no process but this run, so that no other test's processes
        // count. (LeakSanitizer's check at exit needs a thread, which the limit refuses.)
        if (geteuid() == 0 && access(PRLIMIT.c_str(), X_OK) == 0 &&
            access(SETPRIV.c_str(), X_OK) == 0) {
            expect_same_run(run_program({PRLIMIT, "--nproc=1", SETPRIV, "--reuid=47251",
                                         "--regid=47251", "--clear-groups", GLYVO, flags, text},
                                        {.set_environment = {"ASAN_OPTIONS=detect_leaks=0"}}),
                            one_core);
        }
        // 12 MiB: one core's buffers fit, not those of the workers of -t.
        const std::string limited = "ulimit -v 12288 && exec \"$@\"";
        const ProcessResult small =
            run_program({"/bin/sh", "-c", limited, "sh", GLYVO, flags}, {.input = "citt\xE0\n"});
        if (small.status != 0)
            continue;  // a sanitizer's build reserves far more than any limit here
        expect_same_run(run_program({"/bin/sh", "-c", limited, "sh", GLYVO, flags, text}),
                        one_core);
    }
}

// A reader that leaves early ends the run as it ends cat: by SIGPIPE (141),
// or where SIGPIPE is ignored, with 255 and nothing said (standard error
// holds only the status the shell adds); never a run that waits on.
TEST(GlyvoOnCoresFiles, AReaderThatLeavesEndsTheRun)
{
    ScratchDirectory scratch;
    write_file(scratch / "text.txt", large_text());
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        const std::string script = std::string(ignored ? "trap '' PIPE; " : "") +
                                   "{ \"$@\"; echo \" status $?\" >&2; } | head -c 100 > /dev/null";
        const ProcessResult result = run_program({"/bin/sh", "-c", script, "sh", TIMEOUT, "20",
                                                  GLYVO, "-t", (scratch / "text.txt").string()});
        EXPECT_EQ(result.errors, ignored ? " status 255\n" : " status 141\n");
    }
}

}  // namespace
