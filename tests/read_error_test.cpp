// A disk that fails in the middle of a file: failing_fs serves an image
// through FUSE whose reads fail with EIO from a chosen byte on. A read error
// is not the end of the file: lumvex prints what it had read, then "File
// Error!", and ends with 255, with every flag; it never takes the failure for
// a file that is cut short.
#include "tests/failing_fs_mount.h"
#include "tests/png_fixture.h"
#include "tests/process.h"
#include "tests/report_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string LUMVEX = LUMVEX_PROGRAM;

struct Flags {
    std::vector<std::string> flags;
    bool lists;   // -c
    bool checks;  // -k
};

const Flags FLAG_SETS[] = {
    {{}, false, false}, {{"-c"}, true, false}, {{"-k"}, false, true}, {{"-k", "-c"}, true, true}};

// What lumvex prints when every read from `fail_at` on fails: the lines of
// the chunks that end before it, then "File Error!"; without -c or -k, just
// the header when that comes first, since nothing after it is read; and the
// whole report when the failure lies after IEND, which is never read.
std::string expected_report(const std::string& image, std::size_t fail_at, const Flags& run,
                            int& status)
{
    std::string report = "Reading file pic.png\n";
    const std::vector<ParsedChunk> chunks = parse_chunks(image);
    std::size_t end = PNG_SIGNATURE_BYTES.size();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        end += 12 + chunks[i].length;
        if (end > fail_at) {
            status = 255;
            return report + "File Error!\n";
        }
        if (i == 0)
            report += header_lines(chunks[0].data);
        else if (run.lists)
            report += listing_line(chunks[i]);
        if (i == 0 && !run.lists && !run.checks) {
            status = 0;
            return report;
        }
        if (chunks[i].type == "IEND")
            break;
    }
    // Only -k goes on after IEND, and it counts the bytes there from the
    // file's size, unread: a failure among them is not met.
    const std::size_t after = image.size() - end;
    status = run.checks && after > 0 ? 1 : 0;
    if (!run.checks)
        return report;
    if (after == 0)
        return report + "No errors\n";
    return report + "Order error: " + std::to_string(after) + " bytes after IEND\n" + count_line(1);
}

TEST(ReadError, EveryReadAfterTheFailureEndsInFileError)
{
    if (!failing_fs_unavailable().empty())
        GTEST_SKIP() << failing_fs_unavailable();

    const std::string image =
        write_png({.width = 64, .height = 64, .idat_size = 2000, .with_text = true});
    const std::vector<ParsedChunk> chunks = parse_chunks(image);
    ASSERT_GE(chunks.size(), 6u);
    std::vector<std::size_t> starts;
    std::size_t at = PNG_SIGNATURE_BYTES.size();
    for (const ParsedChunk& parsed : chunks) {
        starts.push_back(at);
        at += 12 + parsed.length;
    }
    const std::string with_tail = image + random_bytes(1000, 4);
    struct FailCase {
        const char* name;
        const std::string* file;
        std::size_t fail_at;
    } const cases[] = {
        {"in the signature", &image, 4},
        {"in the header", &image, 20},
        {"in the first IDAT's data", &image, starts[2] + 8 + 100},
        {"at a chunk boundary", &image, starts[3]},
        {"in a CRC", &image, starts[4] - 2},
        {"in the last IDAT's data", &image, starts[chunks.size() - 1] - 100},
        {"in IEND", &image, image.size() - 6},
        {"after IEND", &with_tail, image.size() + 500},
    };

    ScratchDirectory scratch;
    write_file(scratch / "image.png", image);
    write_file(scratch / "with-tail.png", with_tail);
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = scratch / (c.file == &image ? "image.png" : "with-tail.png");
        FailingMount mount(source, c.fail_at, scratch / "disk", c.file->size());
        if (!mount.ready()) {
            if (!mount.refusal().empty())
                GTEST_SKIP() << mount.refusal();
            FAIL() << "failing_fs did not mount: " << mount.log();
        }
        for (const Flags& run : FLAG_SETS) {
            std::vector<std::string> command = {"/usr/bin/timeout", "20", LUMVEX, "pic.png"};
            std::string label = "lumvex pic.png";
            for (const std::string& flag : run.flags) {
                command.push_back(flag);
                label += " " + flag;
            }
            int status = 0;
            const std::string expected = expected_report(*c.file, c.fail_at, run, status);
            ProcessResult result = run_program(command, {.working_directory = scratch / "disk"});
            EXPECT_EQ(result.output, expected) << label;
            EXPECT_EQ(result.status, status) << label;
            EXPECT_EQ(result.errors, "") << label;
        }
    }
}

}  // namespace
