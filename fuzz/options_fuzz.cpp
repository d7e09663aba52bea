// The shared flag parser on arbitrary argument vectors (arguments separated by
// zero bytes), held to a plain model of the rules: which letters are applied
// in which order, what is reported, when the loop stops, which files are named.
#include "common/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string applied;

int record_flag(char letter)
{
    applied += letter;
    return 0;
}

// The tool's own letters a and b; h, v and l, which every tool has, record
// their letter when they print their text.
constexpr std::string_view OWN_LETTERS = "ab";
constexpr std::string_view OWN_NAMES[] = {"alpha", "beta"};
constexpr FlagTable FLAGS{OWN_LETTERS,
                          OWN_NAMES,
                          record_flag,
                          {[] { applied += 'h'; }, [] { applied += 'v'; }, [] { applied += 'l'; }}};

// The model's view: every letter and long name, the informational ones
// (which stop the loop) first.
constexpr std::string_view LETTERS = "hvlab";
constexpr std::string_view NAMES[] = {"help", "version", "license", "alpha", "beta"};
constexpr std::size_t STOPPING = 3;

struct Model {
    std::string applied;
    std::string diagnostics;
    bool stop = false;
    bool flag_unknown = false;
    std::vector<std::string> input_paths;
};

Model model_of(const std::vector<std::string>& arguments)
{
    Model model;
    bool flags_ended = false;
    for (const std::string& argument : arguments) {
        if (!flags_ended && argument == "--") {
            flags_ended = true;
            continue;
        }
        if (flags_ended || argument.empty() || argument[0] != '-') {
            if (!argument.empty())
                model.input_paths.push_back(argument);
            continue;
        }
        bool stop = false;
        if (argument.size() >= 2 && argument[1] == '-') {
            std::string name = argument.substr(2);
            std::size_t found = 0;
            while (found < LETTERS.size() && NAMES[found] != name)
                ++found;
            if (found == LETTERS.size()) {
                model.diagnostics += "Flag unknown: " + argument + "\n";
                model.flag_unknown = true;
            } else {
                model.applied += LETTERS[found];
                stop = found < STOPPING;
            }
        } else {
            for (char letter : argument.substr(1)) {
                std::size_t found = LETTERS.find(letter);
                if (found == std::string::npos) {
                    model.diagnostics += std::string("Flag unknown: -") + letter + "\n";
                    model.flag_unknown = true;
                } else {
                    model.applied += letter;
                    stop = stop || found < STOPPING;
                }
            }
        }
        if (stop) {
            model.stop = true;
            return model;
        }
    }
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    std::vector<std::string> storage{"tool"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The parser's messages go to a memory stream for the call; the real
    // standard error stays with the fuzzer and the sanitizers.
    char* buffer = nullptr;
    std::size_t buffer_size = 0;
    std::FILE* real_stderr = stderr;
    stderr = open_memstream(&buffer, &buffer_size);
    applied.clear();
    Arguments result = read_arguments(static_cast<int>(storage.size()), argv.data(), FLAGS);
    std::fclose(stderr);
    stderr = real_stderr;
    std::string diagnostics(buffer, buffer_size);
    std::free(buffer);

    Model model = model_of(arguments);
    if (result.stop != model.stop || applied != model.applied || diagnostics != model.diagnostics ||
        result.flag_unknown != model.flag_unknown)
        std::abort();
    if (model.stop)
        return 0;
    if (result.input_paths.size() != model.input_paths.size())
        std::abort();
    for (std::size_t i = 0; i < model.input_paths.size(); ++i) {
        if (result.input_paths[i] != model.input_paths[i])
            std::abort();
    }
    return 0;
}
