#include "common/options.h"

#include <cstdio>

int parse_option(std::string_view argument, const FlagTable& table)
{
    if (!argument.starts_with('-'))
        return 0;

    if (argument.starts_with("--")) {
        std::string_view name = argument.substr(2);
        for (std::size_t i = 0; i < table.letters.size(); ++i) {
            if (table.names[i] == name)
                return table.apply_flag(table.letters[i]);
        }
        std::fprintf(stderr, "Flag unknown: %.*s\n", static_cast<int>(argument.size()),
                     argument.data());
        return 0;
    }

    int result = 0;
    for (char letter : argument.substr(1)) {
        if (table.letters.find(letter) == std::string_view::npos) {
            std::fprintf(stderr, "Flag unknown: -%c\n", letter);
            continue;
        }
        // Apply first: every known letter of a bundle takes effect, even after
        // one that asks to stop.
        if (table.apply_flag(letter) != 0)
            result = 1;
    }
    return result;
}

Arguments read_arguments(int argc, const char* const argv[], const FlagTable& table)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.starts_with('-')) {
            if (parse_option(argument, table) != 0) {
                arguments.stop = true;
                return arguments;
            }
        } else if (arguments.input_path.empty()) {
            arguments.input_path = argument;
        }
    }
    return arguments;
}
