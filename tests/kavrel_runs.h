// How the end-to-end tests of kavrel run it and read what it prints: the
// built program from a scratch folder, with the built-in key unless a test
// sets another.
#pragma once

#include "tests/kavrel_fixture.h"
#include "tests/png_fixture.h"
#include "tests/process.h"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

inline const std::string KAVREL = KAVREL_PROGRAM;

inline const std::string IHDR = chunk("IHDR", ihdr_data(1, 1, 8, 0));
inline const std::string IEND = chunk("IEND", "");
inline const std::string TEXT = chunk("tEXt", std::string("Comment\0hi", 10));

// KAVREL_KEY from the developer's own environment must not leak into a run.
inline ProcessResult run_kavrel(const std::vector<std::string>& arguments,
                                const std::filesystem::path& directory,
                                std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.working_directory = directory;
    options.set_environment = std::move(environment);
    if (options.set_environment.empty())
        options.unset_environment = {"KAVREL_KEY"};
    std::vector<std::string> command = {KAVREL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, options);
}

// The progress lines of a pass over `png`, one for each chunk.
inline std::string progress_of(const std::string& png)
{
    std::string lines;
    for (const ParsedChunk& parsed : parse_chunks(png))
        lines += "Chunk: " + parsed.type + " Lenght: " + std::to_string(parsed.length) + "\n";
    return lines;
}

inline bool running_as_root()
{
    return geteuid() == 0;
}

// The whole command that runs kavrel as an unprivileged user: as it is when
// the test is not root, through setpriv when it is. Empty when neither works.
inline std::vector<std::string> unprivileged_kavrel()
{
    if (!running_as_root())
        return {KAVREL};
    if (access(SETPRIV.c_str(), X_OK) != 0)
        return {};
    return {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", KAVREL};
}

// What a refused restore prints after the progress lines.
inline const std::string KEY_MISMATCH =
    "Key Error!\nThe image data does not fit this key: set KAVREL_KEY to the key that scrambled "
    "it; -f restores it anyway\n";

// What a refused restore prints when the marker carries another key's check value.
inline const std::string KEY_VALUE_MISMATCH =
    "Key Error!\nThe file was scrambled with another key: set KAVREL_KEY to that key; -f would "
    "restore it broken\n";

// A real image with its data damaged before it was ever scrambled, its CRCs
// made right again: `damage` rewrites the joined image data.
inline std::string with_damaged_image_data(const std::string& image,
                                           const std::function<void(std::string&)>& damage)
{
    std::string data;
    std::string result = PNG_SIGNATURE_BYTES;
    const std::vector<ParsedChunk> chunks = parse_chunks(image);
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type == "IDAT")
            data += parsed.data;
    }
    damage(data);
    bool data_written = false;
    for (const ParsedChunk& parsed : chunks) {
        if (parsed.type != "IDAT")
            result += chunk(parsed.type, parsed.data);
        else if (!data_written)
            result += chunk("IDAT", data);
        data_written = data_written || parsed.type == "IDAT";
    }
    return result;
}

// A small file system of its own, so that it can fill up; root only.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& where, std::size_t bytes,
              const std::string& more_options = "")
        : path_(where)
    {
        std::filesystem::create_directory(path_);
        std::string size = "size=" + std::to_string(bytes) + more_options;
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};
