// The three tools on several file names at once. The oracle is each tool
// itself: a run naming several files must print, change and end as the runs
// naming one of them each, one after another, do.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string GLYVO = GLYVO_PROGRAM;
const std::string LUMVEX = LUMVEX_PROGRAM;
const std::string KAVREL = KAVREL_PROGRAM;
const std::string TIMEOUT = "/usr/bin/timeout";

std::string with_byte_flipped(std::string bytes, std::size_t from_end)
{
    bytes[bytes.size() - from_end] = static_cast<char>(bytes[bytes.size() - from_end] ^ 0x55);
    return bytes;
}

ImageSpec image_with_seed(unsigned seed)
{
    ImageSpec wanted;
    wanted.seed = seed;
    wanted.idat_size = 256;
    return wanted;
}

// The files every case may name; names that are not here do not exist.
std::map<std::string, std::string> fixtures()
{
    const std::string plain = write_png(image_with_seed(1));
    const std::string other = write_png(image_with_seed(2));
    return {
        // Images, and files that are not quite.
        {"plain.png", plain},
        {"other.png", other},
        {"scrambled.png", scrambled_form(other)},
        // A byte of the last IDAT chunk's data changed: its CRC and its zlib stream fail.
        {"crc.png", with_byte_flipped(plain, 20)},
        {"cut.png", plain.substr(0, plain.size() / 2)},
        {"header.png", PNG_SIGNATURE_BYTES + chunk("IEND", "")},
        {"empty.png", ""},
        {"notes.txt", "not an image\n"},
        // Texts: Latin-1, and UTF-8 whose sequences and marks belong to one file each.
        {"latin.txt", "caff\xE8 \xE0 l\xE0, citt\xE0\n"},
        {"utf8-cut.txt", "perch\xC3"},
        {"utf8-rest.txt", "\xA8 cos\xC3\xAC\n"},
        {"bom.txt", "\xEF\xBB\xBF"
                    "caff\xC3\xA8\n"},
        {"euro.txt", "5 \xE2\x82\xAC, \xC3\xA0\n"},
        {"empty.txt", ""},
        // Names a glob gives that must not be taken for flags.
        {"-bad.png", with_byte_flipped(plain, 20)},
        {"-f.png", scrambled_form(plain)},
        {"-x.txt", "citt\xE0\n"},
    };
}

void write_fixtures(const ScratchDirectory& scratch)
{
    for (const auto& [name, bytes] : fixtures())
        write_file(scratch / name, bytes);
    // Opens, but reads fail.
    fs::create_directory(scratch / "folder");
}

// The line that a run over several names adds on standard error for a name
// whose run alone fails: glyvo's own words, or the tool, the name and the
// last failure line of that run's report.
std::string failure_line(const std::string& program, const std::string& name,
                         const fs::path& directory, const ProcessResult& single)
{
    if (single.status != 255)
        return "";
    if (program == GLYVO) {
        if (!fs::exists(directory / name))
            return "Input file cannot be opened: " + name + "\n";
        return fs::is_directory(directory / name) ? "Input file cannot be read: " + name + "\n"
                                                  : "";
    }
    std::string failure;
    std::size_t start = 0;
    while (start < single.output.size()) {
        std::size_t end = single.output.find('\n', start) + 1;
        std::string line = single.output.substr(start, end - start);
        if (line.ends_with("!\n"))
            failure = line;
        start = end;
    }
    return (program == LUMVEX ? "lumvex: " : "kavrel: ") + name + ": " + failure;
}

// Every entry's bytes; a FIFO's name only, since reading it would wait.
std::map<std::string, std::string> contents(const fs::path& directory)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : directory_entries(directory))
        files[name] = fs::is_regular_file(directory / name) ? read_file(directory / name) : "";
    return files;
}

ProcessResult run_in(const std::vector<std::string>& command, const fs::path& directory,
                     std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.working_directory = directory;
    options.set_environment = std::move(environment);
    options.unset_environment = {"KAVREL_KEY", "LUMVEX_JOBS"};
    // A run that went on reading where it should not (a FIFO) would wait for ever.
    std::vector<std::string> timed = {TIMEOUT, "20"};
    timed.insert(timed.end(), command.begin(), command.end());
    return run_program(timed, options);
}

int shell_highest(int a, int b)
{
    return std::max(a, b);
}

struct BatchCase {
    const char* what;
    std::string program;
    std::vector<std::string> flags;  // in the batch, flag i stands after name i
    std::vector<std::string> names;  // in the order given; "" is an empty argument
    // The flags first, then "--", then the names.
    bool after_double_dash = false;
};

std::vector<std::string> many_names();

std::vector<BatchCase> batch_cases()
{
    // clang-format off
    return {
        {"glyvo: a name twice", GLYVO, {}, {"latin.txt", "latin.txt"}},
        {"glyvo: a flag after the first name, a missing file", GLYVO, {"-t"},
         {"latin.txt", "missing.txt", "empty.txt", "latin.txt"}},
        {"glyvo: a sequence cut by a file's end is not finished by the next", GLYVO, {"-u"},
         {"utf8-cut.txt", "utf8-rest.txt"}},
        {"glyvo: each file's mark and lost characters", GLYVO, {"-d", "-u"},
         {"bom.txt", "bom.txt", "euro.txt", "utf8-cut.txt", "euro.txt"}},
        {"glyvo: empty arguments", GLYVO, {"-w"}, {"", "latin.txt", "", "empty.txt"}},
        {"glyvo: Inform, UTF-8, a missing file last", GLYVO, {"-i", "-u"},
         {"utf8-rest.txt", "bom.txt", "missing.txt"}},
        {"lumvex: reports and refusals", LUMVEX, {},
         {"plain.png", "notes.txt", "missing.png", "header.png", "empty.png", "plain.png"}},
        {"lumvex: listings", LUMVEX, {"-c"}, {"plain.png", "scrambled.png", "cut.png", ""}},
        {"lumvex: checks", LUMVEX, {"-k"},
         {"plain.png", "crc.png", "cut.png", "notes.txt", "scrambled.png", "missing.png"}},
        {"lumvex: checks and listings", LUMVEX, {"-k", "-c"}, {"crc.png", "plain.png", "cut.png"}},
        {"lumvex: quiet checks", LUMVEX, {"-kq"},
         {"plain.png", "crc.png", "missing.png", "header.png", "cut.png", "other.png"}},
        {"lumvex: quiet without the check", LUMVEX, {"--quiet"},
         {"plain.png", "notes.txt", "crc.png", "empty.png"}},
        {"lumvex: JSON reports", LUMVEX, {"-j", "-k"},
         {"plain.png", "crc.png", "missing.png", "scrambled.png", "cut.png", "notes.txt"}},
        {"lumvex: JSON listings of the files that fail", LUMVEX, {"--json", "-c", "-q"},
         {"plain.png", "header.png", "cut.png", "empty.png", "plain.png"}},
        {"kavrel: toggles, refusals, a name twice", KAVREL, {},
         {"plain.png", "scrambled.png", "notes.txt", "missing.png", "plain.png", "cut.png"}},
        {"kavrel: scramble only", KAVREL, {"-s"},
         {"plain.png", "scrambled.png", "header.png", "notes.txt", "plain.png"}},
        {"kavrel: restore only", KAVREL, {"--restore"},
         {"scrambled.png", "plain.png", "empty.png", "", "scrambled.png"}},
        {"kavrel: forced restore, the last direction wins", KAVREL, {"-s", "-f", "-r"},
         {"crc.png", "scrambled.png"}},
        {"glyvo: names that begin with a dash, a folder", GLYVO, {"-t"},
         {"-x.txt", "folder", "latin.txt"}, true},
        {"lumvex: names that begin with a dash", LUMVEX, {"-k", "-q"},
         {"plain.png", "-bad.png", "-f.png", "folder"}, true},
        {"lumvex: names that begin with a dash, the full report", LUMVEX, {"-k"},
         {"-bad.png", "folder", "-f.png", "--"}, true},
        {"kavrel: names that begin with a dash", KAVREL, {"-r"},
         {"-f.png", "plain.png", "-bad.png", "folder", "notes.txt"}, true},
        {"lumvex: more names than are taken at once, each a few times", LUMVEX, {"-k"},
         many_names()},
        {"lumvex: quiet, more names than are taken at once", LUMVEX, {"-q", "-k"}, many_names()},
    };
    // clang-format on
}

// Every lumvex fixture five times over, the failures among the rest: more
// than a run takes at once, however many it runs at once.
std::vector<std::string> many_names()
{
    std::vector<std::string> names;
    for (int round = 0; round < 5; ++round) {
        for (const char* name : {"plain.png", "crc.png", "cut.png", "notes.txt", "missing.png",
                                 "folder", "scrambled.png", "empty.png", "other.png", "header.png"})
            names.emplace_back(name);
    }
    return names;
}

// lumvex and kavrel work on several files at once, by default one for each
// processor: one at a time, a few, and as many as they like must all print
// and change the same.
const std::vector<std::vector<std::string>> LUMVEX_JOBS_SETTINGS = {
    {"LUMVEX_JOBS=1"}, {"LUMVEX_JOBS=3"}, {}};
const std::vector<std::vector<std::string>> AT_ONCE_SETTINGS = {
    {"KAVREL_JOBS=1"}, {"KAVREL_JOBS=3"}, {}};

TEST(ManyFiles, EachFileAsARunNamingOnlyIt)
{
    for (const BatchCase& c : batch_cases()) {
        const auto settings = c.program == KAVREL   ? AT_ONCE_SETTINGS
                              : c.program == LUMVEX ? LUMVEX_JOBS_SETTINGS
                                                    : std::vector<std::vector<std::string>>{{}};
        for (const std::vector<std::string>& at_once : settings) {
            SCOPED_TRACE(c.what + std::string(at_once.empty() ? "" : ", " + at_once[0]));
            ScratchDirectory alone;
            write_fixtures(alone);

            std::string output;
            std::string errors;
            int status = 0;
            std::size_t named = 0;
            for (const std::string& name : c.names)
                named += name.empty() ? 0 : 1;
            for (const std::string& name : c.names) {
                if (name.empty())
                    continue;
                std::vector<std::string> command = {c.program};
                command.insert(command.end(), c.flags.begin(), c.flags.end());
                if (c.after_double_dash)
                    command.push_back("--");
                command.push_back(name);
                ProcessResult single = run_in(command, alone.path());
                output += single.output;
                // Among several, each failure is named on standard error, but
                // for lumvex -q and -j, whose line on standard output names it.
                bool named_in_output = false;
                for (const char* flag : {"-q", "-kq", "--quiet", "-j", "--json"})
                    named_in_output = named_in_output || std::find(c.flags.begin(), c.flags.end(),
                                                                   flag) != c.flags.end();
                if (named > 1 && !(c.program == LUMVEX && named_in_output))
                    errors += failure_line(c.program, name, alone.path(), single);
                errors += single.errors;
                status = shell_highest(status, single.status);
            }

            std::vector<std::string> command = {c.program};
            if (c.after_double_dash) {
                command.insert(command.end(), c.flags.begin(), c.flags.end());
                command.push_back("--");
                command.insert(command.end(), c.names.begin(), c.names.end());
            }
            for (std::size_t i = 0;
                 !c.after_double_dash && (i < c.names.size() || i < c.flags.size()); ++i) {
                if (i < c.names.size())
                    command.push_back(c.names[i]);
                if (i < c.flags.size())
                    command.push_back(c.flags[i]);
            }
            ScratchDirectory together;
            write_fixtures(together);
            ProcessResult batch = run_in(command, together.path(), at_once);
            EXPECT_EQ(batch.output, output);
            EXPECT_EQ(batch.errors, errors);
            EXPECT_EQ(batch.status, status);
            EXPECT_EQ(contents(together.path()), contents(alone.path()));
        }
    }
}

// Where several files at once could part from one at a time: a name given
// twice, two links of one file, a link and its target, a name and the same
// name spelled otherwise, and failures among them, in runs longer than the
// pool keeps in flight. Each is run one at a time and several at once, and
// both must print, fail and change the same.
TEST(ManyFiles, SeveralAtOnceAsOneAtATimeWhereTheyCouldPart)
{
    const auto prepare = [](const ScratchDirectory& scratch) {
        write_fixtures(scratch);
        fs::create_hard_link(scratch / "plain.png", scratch / "plain-link.png");
        fs::create_symlink("other.png", scratch / "other-symlink.png");
        fs::create_directory(scratch / "sub");
        write_file(scratch / "sub" / "deep.png", write_png(image_with_seed(9)));
    };
    const std::vector<std::string> mixed = {
        "plain.png",        "plain.png",         "plain-link.png", "notes.txt",     "other.png",
        "./other.png",      "other-symlink.png", "missing.png",    "scrambled.png", "sub/deep.png",
        "sub/../plain.png", "cut.png",           "crc.png",        "scrambled.png", "folder",
        "empty.png",        "plain-link.png",    "header.png",     "other.png",     "sub/deep.png"};
    std::vector<std::string> longer;
    for (int round = 0; round < 4; ++round)
        longer.insert(longer.end(), mixed.begin(), mixed.end());
    const struct {
        const char* what;
        std::vector<std::string> flags;
        const std::vector<std::string>& names;
    } cases[] = {
        {"toggles", {}, mixed},
        {"scramble only", {"-s"}, mixed},
        {"restore only", {"-r"}, mixed},
        {"toggles, four times over", {}, longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory one_at_a_time;
        prepare(one_at_a_time);
        std::vector<std::string> command = {KAVREL};
        command.insert(command.end(), c.flags.begin(), c.flags.end());
        command.push_back("--");
        command.insert(command.end(), c.names.begin(), c.names.end());
        const ProcessResult expected = run_in(command, one_at_a_time.path(), {"KAVREL_JOBS=1"});
        for (const char* at_once : {"KAVREL_JOBS=2", "KAVREL_JOBS=7", "KAVREL_JOBS=64"}) {
            SCOPED_TRACE(at_once);
            ScratchDirectory several;
            prepare(several);
            const ProcessResult result = run_in(command, several.path(), {at_once});
            EXPECT_EQ(result.output, expected.output);
            EXPECT_EQ(result.errors, expected.errors);
            EXPECT_EQ(result.status, expected.status);
            EXPECT_EQ(contents(several.path()), contents(one_at_a_time.path()));
            EXPECT_EQ(contents(several / "sub"), contents(one_at_a_time / "sub"));
        }
    }
}

// The first line of a full report that says what is wrong: none of the lines
// that every report has (its name, the header, a listing, the count).
std::string first_complaint(const std::string& report)
{
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start) + 1;
        std::string_view line(report.data() + start, end - start);
        bool usual = line.starts_with("Reading file ") || line.starts_with("PNG Image Header: ") ||
                     line.starts_with("BitDepth ") || line.starts_with("Compression ") ||
                     line.starts_with("Chunk ") || line == "No errors\n" ||
                     line.ends_with(" error\n") || line.ends_with(" errors\n");
        if (!usual)
            return std::string(line);
        start = end;
    }
    return "";
}

TEST(LumvexQuiet, OneLineForAFailingFileWithTheFirstThingWrong)
{
    ScratchDirectory scratch;
    write_fixtures(scratch);
    const std::vector<std::string> names = {"plain.png", "scrambled.png", "crc.png",
                                            "cut.png",   "header.png",    "empty.png",
                                            "notes.txt", "missing.png"};
    const std::vector<std::vector<std::string>> flag_sets = {{}, {"-c"}, {"-k"}, {"-k", "-c"}};
    for (const std::vector<std::string>& flags : flag_sets) {
        for (const std::string& name : names) {
            std::vector<std::string> full_command = {LUMVEX};
            full_command.insert(full_command.end(), flags.begin(), flags.end());
            full_command.push_back(name);
            ProcessResult full = run_in(full_command, scratch.path());
            std::vector<std::string> quiet_command = full_command;
            quiet_command.insert(quiet_command.begin() + 1, "-q");
            ProcessResult quiet = run_in(quiet_command, scratch.path());
            std::string shown = testing::PrintToString(quiet_command);

            std::string complaint = first_complaint(full.output);
            EXPECT_EQ(full.status == 0, complaint.empty()) << shown << "\n" << full.output;
            std::string line = complaint.empty() ? "" : name + ": ";
            line += complaint;
            EXPECT_EQ(quiet.output, line) << shown;
            EXPECT_EQ(quiet.status, full.status) << shown;
            EXPECT_EQ(quiet.errors, full.errors) << shown;
        }
    }
    // What each kind of failure says: the first finding with the check, the
    // refusal without it.
    ProcessResult full = run_in({LUMVEX, "-k", "crc.png"}, scratch.path());
    ProcessResult checked =
        run_in({LUMVEX, "-kq", "crc.png", "header.png", "plain.png"}, scratch.path());
    EXPECT_TRUE(full.output.find("\nCRC error in chunk IDAT: stored ") != std::string::npos);
    EXPECT_EQ(checked.output,
              "crc.png: " + first_complaint(full.output) + "header.png: Header not found!\n");
    EXPECT_EQ(checked.status, 255);
    EXPECT_EQ(run_in({LUMVEX, "-q", "crc.png", "notes.txt"}, scratch.path()).output,
              "notes.txt: Not a png file!\n");
}

TEST(KavrelDirection, AFileAlreadyThatWayIsLeftAsItIs)
{
    const std::string plain = write_png(image_with_seed(3));
    const std::string scrambled = scrambled_form(plain);
    struct Case {
        std::string flag;
        bool starts_scrambled;
        bool ends_scrambled;
        std::string second_line;  // after "Reading file pic.png"; empty: the progress lines
    };
    const Case cases[] = {
        {"", false, true, ""},
        {"", true, false, ""},
        {"-s", false, true, ""},
        {"--scramble", true, true, "Already scrambled, left as it is\n"},
        {"-r", true, false, ""},
        {"--restore", false, false, "Not scrambled, left as it is\n"},
        {"-rs", true, true, "Already scrambled, left as it is\n"},
        {"-sr", false, false, "Not scrambled, left as it is\n"},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch;
        const std::string& before = c.starts_scrambled ? scrambled : plain;
        write_file(scratch / "pic.png", before);
        std::vector<std::string> command = {KAVREL};
        if (!c.flag.empty())
            command.push_back(c.flag);
        command.push_back("pic.png");
        ProcessResult result = run_in(command, scratch.path());
        std::string shown =
            c.flag + (c.starts_scrambled ? " on a scrambled file" : " on a plain file");
        EXPECT_EQ(result.status, 0) << shown;
        EXPECT_TRUE(
            same_bytes(read_file(scratch / "pic.png"), c.ends_scrambled ? scrambled : plain))
            << shown;
        if (!c.second_line.empty())
            EXPECT_EQ(result.output, "Reading file pic.png\n" + c.second_line) << shown;
        else
            EXPECT_TRUE(result.output.starts_with("Reading file pic.png\nChunk: IHDR")) << shown;
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"}) << shown;
    }
}

// A batch that stopped halfway (here at a file that is no PNG) is run again:
// the files it already did stay done.
TEST(KavrelDirection, ABatchRunAgainUndoesNothing)
{
    ScratchDirectory scratch;
    const std::string first = write_png(image_with_seed(4));
    const std::string second = write_png(image_with_seed(5));
    write_file(scratch / "a.png", first);
    write_file(scratch / "b.png", scrambled_form(second));
    write_file(scratch / "c.txt", "not an image\n");
    for (int run = 0; run < 2; ++run) {
        ProcessResult result = run_in({KAVREL, "-s", "a.png", "b.png", "c.txt"}, scratch.path());
        EXPECT_EQ(result.status, 255) << "run " << run;
        EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), scrambled_form(first)))
            << "run " << run;
        EXPECT_TRUE(same_bytes(read_file(scratch / "b.png"), scrambled_form(second)))
            << "run " << run;
        EXPECT_TRUE(result.output.ends_with("Reading file c.txt\nNot a png file!\n"));
    }
    ProcessResult restored =
        run_in({KAVREL, "-r", "c.txt", "a.png", "b.png", "a.png"}, scratch.path());
    EXPECT_EQ(restored.status, 255);
    EXPECT_TRUE(same_bytes(read_file(scratch / "a.png"), first));
    EXPECT_TRUE(same_bytes(read_file(scratch / "b.png"), second));
    EXPECT_TRUE(restored.output.ends_with("Reading file a.png\nNot scrambled, left as it is\n"));
}

// Two runs with -s on one file, the second started while the first holds
// the file, its sync held up by strace: the second waits, then finds the file
// scrambled and leaves it. Had it judged the file before getting the lock,
// it would have scrambled the first run's result back.
TEST(KavrelDirection, TheDirectionIsJudgedUnderTheLock)
{
    const std::vector<std::string> delayed = under_strace("fsync,fdatasync:delay_enter=1000000");
    if (delayed.empty())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    ScratchDirectory scratch;
    const std::string plain = write_png(image_with_seed(6));
    write_file(scratch / "pic.png", plain);
    KavrelRun first(scratch.path(), "pic.png",
                    {.output_to_pipe = true, .prefix = delayed, .flags = {"-s"}});
    ASSERT_TRUE(first.started());
    // Its last progress line: the pass is over and the sync comes next.
    ASSERT_TRUE(first.wait_for("Chunk: IEND", 1));
    ProcessResult second = run_in({KAVREL, "-s", "pic.png"}, scratch.path());
    first.read_to_end();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "Reading file pic.png\nAlready scrambled, left as it is\n");
    EXPECT_TRUE(same_bytes(read_file(scratch / "pic.png"), scrambled_form(plain)));
}

TEST(ManyFiles, AMalformedKeyStopsTheRunBeforeAnyFile)
{
    ScratchDirectory scratch;
    write_fixtures(scratch);
    const auto before = contents(scratch.path());
    ProcessResult result = run_in({KAVREL, "plain.png", "scrambled.png", "-s", "plain.png"},
                                  scratch.path(), {"KAVREL_KEY=not-a-key"});
    EXPECT_EQ(result.output, "Key Error!\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(contents(scratch.path()), before);
}

// KAVREL_JOBS, when set at all, must be a number of files at once from 1 to
// 256, written plainly: anything else stops the run before any file, as a
// malformed key does, and says so on standard error.
TEST(ManyFiles, AMalformedNumberAtOnceStopsTheRunBeforeAnyFile)
{
    ScratchDirectory scratch;
    write_fixtures(scratch);
    const auto before = contents(scratch.path());
    for (const char* setting : {"", "0", "00", "01", "-1", "+2", " 2", "2 ", "2\n", "1.5", "0x4",
                                "abc", "257", "1024", "99999", "18446744073709551617"}) {
        SCOPED_TRACE(std::string("\"") + setting + "\"");
        ProcessResult result = run_in({KAVREL, "plain.png", "scrambled.png"}, scratch.path(),
                                      {std::string("KAVREL_JOBS=") + setting});
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "kavrel: KAVREL_JOBS is not a number from 1 to 256\n");
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(contents(scratch.path()), before);
    }
    // A malformed key is said first; a well-formed number is taken.
    EXPECT_EQ(
        run_in({KAVREL, "plain.png"}, scratch.path(), {"KAVREL_JOBS=0", "KAVREL_KEY=x"}).output,
        "Key Error!\n");
    for (const char* setting : {"1", "9", "256"}) {
        EXPECT_EQ(run_in({KAVREL, "-s", "scrambled.png", "plain.png"}, scratch.path(),
                         {std::string("KAVREL_JOBS=") + setting})
                      .status,
                  0)
            << setting;
    }
}

// Once standard output has failed, nothing more can be said: the next name,
// a FIFO that no one writes, is never opened (opening it would wait for ever).
// kavrel one file at a time replaces a file only once its lines are out, so
// that it touches none; several at once, a file may be replaced before its
// lines are printed, and none after the failure: each is whole, as it was or
// as its single run leaves it, and nothing else is left.
TEST(ManyFiles, AFailedStandardOutputStopsTheRun)
{
    ScratchDirectory scratch;
    write_fixtures(scratch);
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const auto before = contents(scratch.path());
    const struct {
        std::vector<std::string> command;
        std::vector<std::string> environment;
    } cases[] = {
        {{GLYVO, "latin.txt", "fifo"}, {}},
        {{GLYVO, "-u", "bom.txt", "fifo", "latin.txt"}, {}},
        {{LUMVEX, "plain.png", "fifo"}, {}},
        {{LUMVEX, "-kq", "crc.png", "fifo"}, {}},
        {{KAVREL, "plain.png", "scrambled.png"}, {"KAVREL_JOBS=1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> timed = {TIMEOUT, "20"};
        timed.insert(timed.end(), c.command.begin(), c.command.end());
        ProcessResult result = run_program(timed, {.working_directory = scratch.path(),
                                                   .set_environment = c.environment,
                                                   .unset_environment = {"KAVREL_KEY"},
                                                   .output_path = "/dev/full"});
        EXPECT_EQ(result.status, 255) << testing::PrintToString(c.command);
        EXPECT_EQ(contents(scratch.path()), before) << testing::PrintToString(c.command);
    }

    const std::vector<std::string> names = {"plain.png", "scrambled.png", "other.png", "plain.png",
                                            "scrambled.png"};
    std::map<std::string, std::set<std::string>> whole;
    for (const std::string& name : names)
        whole[name] = {before.at(name)};
    whole["plain.png"].insert(scrambled_form(before.at("plain.png")));
    whole["other.png"].insert(before.at("scrambled.png"));
    whole["scrambled.png"].insert(before.at("other.png"));
    for (const char* at_once : {"2", "5"}) {
        SCOPED_TRACE(std::string("KAVREL_JOBS=") + at_once);
        ScratchDirectory batch;
        write_fixtures(batch);
        std::vector<std::string> command = {TIMEOUT, "20", KAVREL};
        command.insert(command.end(), names.begin(), names.end());
        ProcessResult result =
            run_program(command, {.working_directory = batch.path(),
                                  .set_environment = {std::string("KAVREL_JOBS=") + at_once},
                                  .unset_environment = {"KAVREL_KEY"},
                                  .output_path = "/dev/full"});
        EXPECT_EQ(result.status, 255);
        const auto after = contents(batch.path());
        for (const auto& [name, bytes] : after) {
            if (whole.count(name) != 0) {
                EXPECT_EQ(whole[name].count(bytes), 1u) << name << " is not whole";
            } else {
                EXPECT_EQ(bytes, before.at(name)) << name;
            }
        }
        EXPECT_EQ(after.size(), before.size() - 1) << "a file was left beside them";
    }
}

// The refusal to read standard output's own file is made for each name.
TEST(ManyFiles, TheInputThatIsStandardOutputIsRefusedAlone)
{
    ScratchDirectory scratch;
    write_fixtures(scratch);
    ProcessResult once = run_in({GLYVO, "-t", "latin.txt"}, scratch.path());
    ASSERT_EQ(once.status, 0);
    ProcessResult result =
        run_program({GLYVO, "latin.txt", "out.txt", "-t", "latin.txt"},
                    {.working_directory = scratch.path(), .output_path = scratch / "out.txt"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.errors, "Input file is output file: out.txt\n");
    EXPECT_EQ(read_file(scratch / "out.txt"), once.output + once.output);
}

}  // namespace
