#include "replacement/original_copy.h"

#include "common/file.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string PREFIX = "unit.tmp";

// A file of the scratch folder, opened with the folder as a run opens them.
struct Opened {
    explicit Opened(const ScratchDirectory& scratch)
        : folder(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          file(open((scratch / "file").c_str(), O_RDWR | O_CLOEXEC))
    {
    }
    Descriptor folder;
    Descriptor file;
};

// The copy's name in the folder: the one entry besides the file.
std::string copy_name(const ScratchDirectory& scratch)
{
    for (const std::string& name : directory_entries(scratch.path())) {
        if (name != "file")
            return name;
    }
    return "";
}

// A rewrite that failed midway left the file longer and other: the original
// comes back exactly, its size and its modification time too, and the copy
// goes once it is no longer needed.
TEST(OriginalCopy, PutBackGivesTheOriginalAgainThenGoes)
{
    ScratchDirectory scratch;
    const std::string original = "the original, as it was\n";
    write_file(scratch / "file", original);
    const timespec old_times[2] = {{1'600'000'000, 123}, {1'600'000'000, 456}};
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch / "file").c_str(), old_times, 0), 0);
    Opened opened(scratch);
    ASSERT_GE(opened.file.get(), 0);
    struct stat status = {};
    ASSERT_EQ(fstat(opened.file.get(), &status), 0);
    auto block = std::make_unique<Block>();
    {
        OriginalCopy copy(opened.folder.get(), scratch.path().string() + "/", PREFIX);
        ASSERT_EQ(copy.make(opened.file.get(), status.st_size, *block), 0);
        const std::string name = copy_name(scratch);
        EXPECT_TRUE(name.starts_with(PREFIX + ".")) << name;
        EXPECT_EQ(read_file(scratch / name), original);

        write_file(scratch / "file", std::string(100000, 'x'));
        ASSERT_EQ(copy.put_back(opened.file.get(), status, *block), 0);
        EXPECT_EQ(read_file(scratch / "file"), original);
        struct stat after = {};
        ASSERT_EQ(fstat(opened.file.get(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, old_times[1].tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, old_times[1].tv_nsec);
    }
    EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"file"});
}

// Where the original could not be put back, the copy stays, under the path
// that the message names.
TEST(OriginalCopy, KeptCopyStaysUnderTheNamedPath)
{
    ScratchDirectory scratch;
    write_file(scratch / "file", "original");
    Opened opened(scratch);
    ASSERT_GE(opened.file.get(), 0);
    auto block = std::make_unique<Block>();
    std::string kept;
    {
        OriginalCopy copy(opened.folder.get(), scratch.path().string() + "/", PREFIX);
        ASSERT_EQ(copy.make(opened.file.get(), 8, *block), 0);
        kept = copy.keep();
    }
    EXPECT_EQ(kept, (scratch / copy_name(scratch)).string());
    EXPECT_EQ(read_file(kept), "original");
}

}  // namespace
