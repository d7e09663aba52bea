// kavrel on a disk that loses one write-back of its result: failing_fs keeps
// the folder in memory, and the kernel writes the result back to it while
// the pass goes on, as to a disk. However many syncs ran beside the pass and
// whichever of them saw the lost write first, the run's own last sync must
// see it too, so that a broken result never takes the file's place.
#include "tests/failing_fs_mount.h"
#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string KAVREL = KAVREL_PROGRAM;
constexpr std::size_t MIB = std::size_t{1024} * 1024;

TEST(WriteBackError, OneLostWriteBackOfTheResultIsSeenByTheLastSync)
{
    if (!failing_fs_unavailable().empty())
        GTEST_SKIP() << failing_fs_unavailable();
    // About 20 MiB: the run syncs its result once in the background after 16 MiB.
    const std::string image = image_of_many_chunks(320, std::size_t{64} * 1024);
    const struct {
        const char* name;
        std::size_t fail_at;
    } cases[] = {
        {"lost before the background sync, which sees it first", MIB},
        {"lost after the background sync", 19 * MIB},
    };
    ScratchDirectory scratch;
    write_file(scratch / "image.png", image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingMount mount(scratch / "image.png", c.fail_at, scratch / "disk", image.size(), true);
        if (!mount.ready()) {
            if (!mount.refusal().empty())
                GTEST_SKIP() << mount.refusal();
            FAIL() << "failing_fs did not mount: " << mount.log();
        }
        ProcessOptions options;
        options.working_directory = scratch / "disk";
        options.unset_environment = {"KAVREL_KEY"};
        ProcessResult result = run_program({"/usr/bin/timeout", "30", KAVREL, "pic.png"}, options);
        EXPECT_EQ(result.status, 255);
        EXPECT_TRUE(result.output.ends_with("Temp File writing Error!\n"))
            << result.output.substr(result.output.rfind("Chunk: IEND"));
        EXPECT_TRUE(same_bytes(read_file(scratch / "disk" / "pic.png"), image));
        EXPECT_EQ(directory_entries(scratch / "disk"), std::vector<std::string>{"pic.png"});
    }
}

}  // namespace
