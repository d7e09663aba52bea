// The decisions of a replacement, taken on real files of the file system the
// tests run on: which road the result takes, what counts as another
// program's change, and what each refusal returns.
#include "replacement/replace.h"

#include "common/file.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string PREFIX = "unit.tmp";

// The names in the folder that the replacement made (its temporary files).
std::vector<std::string> made_here(const fs::path& folder)
{
    std::vector<std::string> made;
    for (const std::string& name : directory_entries(folder)) {
        if (name.starts_with(PREFIX))
            made.push_back(name);
    }
    return made;
}

ino_t inode_of(const fs::path& path)
{
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// A whole run on `path`: its result written to the temporary file, `meanwhile`
// done by "another program" before the result is put in place.
ReplacementOutcome replace_with(const fs::path& path, const std::string& result,
                                const std::function<void()>& meanwhile = {})
{
    NamedFile named;
    EXPECT_EQ(open_named_file(path.c_str(), PREFIX, nullptr, named), ReplacementFailure::NONE);
    TempFile temp;
    EXPECT_EQ(create_temp_file(named, 0, temp), ReplacementFailure::NONE);
    std::fwrite(result.data(), 1, result.size(), temp.stream());
    if (meanwhile)
        meanwhile();
    std::optional<FinishedTempFile> finished = finish_temp_file(std::move(temp));
    EXPECT_TRUE(finished.has_value());
    FolderSyncs folder_syncs;
    return replace_named_file(named, std::move(*finished), folder_syncs);
}

TEST(ReplaceNamedFile, OneNameIsRenamedOverAndOtherNamesAreRewrittenInPlace)
{
    ScratchDirectory scratch;
    write_file(scratch / "alone", "old");
    const ino_t alone = inode_of(scratch / "alone");
    EXPECT_FALSE(replace_with(scratch / "alone", "new, and longer").failed());
    EXPECT_EQ(read_file(scratch / "alone"), "new, and longer");
    EXPECT_NE(inode_of(scratch / "alone"), alone);

    write_file(scratch / "linked", "old, and longer");
    ASSERT_EQ(link((scratch / "linked").c_str(), (scratch / "other name").c_str()), 0);
    const ino_t linked = inode_of(scratch / "linked");
    EXPECT_FALSE(replace_with(scratch / "linked", "new").failed());
    EXPECT_EQ(read_file(scratch / "linked"), "new");
    EXPECT_EQ(read_file(scratch / "other name"), "new");
    EXPECT_EQ(inode_of(scratch / "linked"), linked);
    EXPECT_EQ(made_here(scratch.path()), std::vector<std::string>{});
}

// Whether the file system of `folder` makes files without a name.
bool makes_unnamed_files(const fs::path& folder)
{
    Descriptor unnamed(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return unnamed.get() >= 0;
}

// A result that will take the file's place by rename has no name until it
// does, where the file system can, so that no end of the run leaves it
// behind; one that may be kept (a file with other names is rewritten in
// place) has a name from the start, with the caller's prefix.
TEST(ReplaceNamedFile, TheTemporaryFileIsNamedOnlyWhereItMayBeKept)
{
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a file with another name" : "a file with one name");
        ScratchDirectory scratch;
        write_file(scratch / "file", "old");
        if (linked) {
            ASSERT_EQ(link((scratch / "file").c_str(), (scratch / "other").c_str()), 0);
        }
        std::vector<std::string> during;
        replace_with(scratch / "file", "new", [&] { during = made_here(scratch.path()); });
        if (!linked && makes_unnamed_files(scratch.path())) {
            EXPECT_EQ(during, std::vector<std::string>{});
        } else {
            ASSERT_EQ(during.size(), 1U);
            EXPECT_TRUE(during[0].starts_with(PREFIX + ".")) << during[0];
        }
        EXPECT_EQ(read_file(scratch / "file"), "new");
        EXPECT_EQ(made_here(scratch.path()), std::vector<std::string>{});
    }
}

// Whatever another program does to the file or its name during the run, the
// run sees it and leaves that program's work as it is, on both roads.
TEST(ReplaceNamedFile, AnyChangeByAnotherProgramWins)
{
    const struct {
        const char* what;
        void (*change)(const fs::path& file);
        const char* left;  // what the name then holds; null: nothing
    } cases[] = {
        {"written, the same size", [](const fs::path& f) { write_file(f, "OLD"); }, "OLD"},
        {"appended to",
         [](const fs::path& f) {
             std::FILE* file = std::fopen(f.c_str(), "ab");
             std::fputs("!", file);
             std::fclose(file);
         },
         "old!"},
        {"its modification time set",
         [](const fs::path& f) {
             const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
             utimensat(AT_FDCWD, f.c_str(), times, 0);
         },
         "old"},
        {"its mode changed", [](const fs::path& f) { chmod(f.c_str(), 0640); }, "old"},
        {"another file renamed over it",
         [](const fs::path& f) {
             write_file(f.string() + ".saved", "saved");
             rename((f.string() + ".saved").c_str(), f.c_str());
         },
         "saved"},
        {"removed", [](const fs::path& f) { unlink(f.c_str()); }, nullptr},
    };
    for (const bool linked : {false, true}) {
        for (const auto& c : cases) {
            const std::string shown = std::string(c.what) + (linked ? ", with another name" : "");
            ScratchDirectory scratch;
            const fs::path file = scratch / "file";
            write_file(file, "old");
            if (linked) {
                ASSERT_EQ(link(file.c_str(), (scratch / "other").c_str()), 0);
            }
            const ReplacementOutcome outcome = replace_with(file, "new", [&] { c.change(file); });
            EXPECT_EQ(outcome.failure, ReplacementFailure::CHANGED) << shown;
            EXPECT_TRUE(outcome.result_kept.empty()) << shown;
            EXPECT_EQ(fs::exists(file), c.left != nullptr) << shown;
            if (c.left != nullptr) {
                EXPECT_EQ(read_file(file), c.left) << shown;
            }
            EXPECT_EQ(made_here(scratch.path()), std::vector<std::string>{}) << shown;
        }
    }
}

TEST(OpenNamedFile, WhatCannotBeReplacedIsRefusedBeforeAnythingIsMade)
{
    ScratchDirectory scratch;
    fs::create_directory(scratch / "folder");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const struct {
        fs::path path;
        ReplacementFailure failure;
    } cases[] = {
        {scratch / "missing", ReplacementFailure::NOT_OPENED},
        {scratch / "folder", ReplacementFailure::NOT_OPENED},
        {scratch / "fifo", ReplacementFailure::NOT_REGULAR},
        {"/dev/null", ReplacementFailure::NOT_REGULAR},
    };
    for (const auto& c : cases) {
        NamedFile named;
        EXPECT_EQ(open_named_file(c.path.c_str(), PREFIX, nullptr, named), c.failure) << c.path;
    }
    EXPECT_EQ(made_here(scratch.path()), std::vector<std::string>{});
}

// The rename needs only the folder's permission: the file's own counts too.
// An immutable file refuses even root; where it cannot be made, there is
// nothing to show.
TEST(ReplaceNamedFile, AFileThatMayNotBeWrittenIsLeftAlone)
{
    ScratchDirectory scratch;
    const fs::path file = scratch / "file";
    write_file(file, "old");
    Descriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        GTEST_SKIP() << "no inode flags here";
    int immutable = flags | FS_IMMUTABLE_FL;
    if (ioctl(fd.get(), FS_IOC_SETFLAGS, &immutable) != 0)
        GTEST_SKIP() << "the immutable flag cannot be set here";
    const ReplacementOutcome outcome = replace_with(file, "new");
    (void)ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    EXPECT_EQ(outcome.failure, ReplacementFailure::NOT_WRITABLE);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(made_here(scratch.path()), std::vector<std::string>{});
}

}  // namespace
