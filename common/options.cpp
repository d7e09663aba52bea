#include "common/options.h"

#include "common/output.h"

#include <cstdio>

namespace {

constexpr std::string_view INFORMATION_LETTERS = "hvl";
constexpr std::string_view INFORMATION_NAMES[] = {"help", "version", "license"};
static_assert(std::size(INFORMATION_NAMES) == INFORMATION_LETTERS.size());

// Prints the text of an informational letter and returns 1 (stop), or
// returns 0 for any other letter.
int print_information(char letter, const InformationTexts& texts)
{
    switch (letter) {
    case 'h': texts.print_usage(); return 1;
    case 'v': texts.print_version(); return 1;
    case 'l': texts.print_license(); return 1;
    default: return 0;
    }
}

int apply_letter(char letter, const FlagTable& table)
{
    if (INFORMATION_LETTERS.find(letter) != std::string_view::npos)
        return print_information(letter, table.texts);
    return table.apply_flag(letter);
}

bool is_known(char letter, const FlagTable& table)
{
    return INFORMATION_LETTERS.find(letter) != std::string_view::npos ||
           table.letters.find(letter) != std::string_view::npos;
}

// The exit status as the shell sees it.
int shell_status(int status)
{
    return status & 0xFF;
}

}  // namespace

int parse_option(std::string_view argument, const FlagTable& table, int& unknown_flags)
{
    if (!argument.starts_with('-'))
        return 0;

    if (argument.starts_with("--")) {
        std::string_view name = argument.substr(2);
        for (std::size_t i = 0; i < INFORMATION_LETTERS.size(); ++i) {
            if (INFORMATION_NAMES[i] == name)
                return print_information(INFORMATION_LETTERS[i], table.texts);
        }
        for (std::size_t i = 0; i < table.letters.size(); ++i) {
            if (table.names[i] == name)
                return table.apply_flag(table.letters[i]);
        }
        std::fprintf(stderr, "Flag unknown: %.*s\n", static_cast<int>(argument.size()),
                     argument.data());
        ++unknown_flags;
        return 0;
    }

    int result = 0;
    for (char letter : argument.substr(1)) {
        if (!is_known(letter, table)) {
            std::fprintf(stderr, "Flag unknown: -%c\n", letter);
            ++unknown_flags;
            continue;
        }
        // Apply first: every known letter of a bundle takes effect, even after
        // one that asks to stop.
        if (apply_letter(letter, table) != 0)
            result = 1;
    }
    return result;
}

Arguments read_arguments(int argc, const char* const argv[], const FlagTable& table)
{
    Arguments arguments;
    int unknown_flags = 0;
    bool flags_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (!flags_ended && argument == "--") {
            flags_ended = true;
        } else if (!flags_ended && argument.starts_with('-')) {
            if (parse_option(argument, table, unknown_flags) != 0) {
                arguments.stop = true;
                break;
            }
        } else if (!argument.empty()) {
            arguments.input_paths.push_back(argument);
        }
    }
    arguments.flag_unknown = unknown_flags > 0;
    return arguments;
}

int combine_status(int status_so_far, int file_status)
{
    if (file_status == OUTPUT_FAILED)
        file_status = -1;
    return shell_status(file_status) > shell_status(status_so_far) ? file_status : status_so_far;
}

int handle_every_file(std::span<const std::string_view> input_paths,
                      const std::function<int(const char* path)>& handle_file)
{
    int status = 0;
    for (std::string_view path : input_paths) {
        // Each path views a whole argv entry, so its data is a terminated string.
        int file_status = handle_file(path.data());
        // Each file's lines go out before the next file is opened, which may
        // wait (a FIFO) or fail: what was said stays said, and a failed
        // output is seen at once.
        if (file_status == OUTPUT_FAILED || finish_standard_output() != 0)
            return -1;
        status = combine_status(status, file_status);
    }
    return status;
}
