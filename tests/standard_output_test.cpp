// lumvex and kavrel writing into a standard output that another program
// sharing it made non-blocking, read by a slow reader: every line comes out,
// and no file is refused for it.
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each time the pipe is full the program waits until it can write again, and
// goes on: its output is the same as into a file, byte for byte.
TEST(StandardOutput, NonBlockingOutputWithASlowReader)
{
    ScratchDirectory scratch;
    const std::string image = image_of_many_chunks(16 * 1024, 256);
    const fs::path file = scratch / "pic.png";
    std::string kavrel_lines = "Reading file " + file.string() + "\n";
    for (const ParsedChunk& parsed : parse_chunks(image))
        kavrel_lines +=
            "Chunk: " + parsed.type + " Lenght: " + std::to_string(parsed.length) + "\n";
    const struct {
        const char* name;
        std::vector<std::string> command;
        bool changes_the_file;
    } cases[] = {
        {"lumvex -c", {LUMVEX_PROGRAM, "-c", file.string()}, false},
        {"lumvex -k -c", {LUMVEX_PROGRAM, "-k", "-c", file.string()}, false},
        {"kavrel", {KAVREL_PROGRAM, file.string()}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, image);
        std::string expected = kavrel_lines;
        int status = 0;
        if (!c.changes_the_file) {
            ProcessResult into_file = run_program(c.command, {.output_path = scratch / "expected"});
            status = into_file.status;  // random image data is no zlib stream for -k
            expected = read_file(scratch / "expected");
            fs::remove(scratch / "expected");
        }
        ASSERT_GT(expected.size(), std::size_t{4} * 65536);
        PipedRun run(c.command, "/dev/null", true);
        ASSERT_TRUE(run.started());
        int stalls = 0;
        do {
            ASSERT_TRUE(run.wait_until_stalled()) << "after " << run.output.size() << " bytes";
            ++stalls;
        } while (run.read_some());
        EXPECT_EQ(run.wait(), status);
        EXPECT_TRUE(same_bytes(run.output, expected));
        EXPECT_GT(stalls, 3);
        if (c.changes_the_file) {
            EXPECT_TRUE(same_bytes(read_file(file), scrambled_form(image, unchecked_marker())));
        }
        EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"pic.png"});
    }
}

}  // namespace
