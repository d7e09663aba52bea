// kavrel: scrambles a PNG file in place, or restores a scrambled one.
#include "common/options.h"
#include "common/output.h"

#include <string_view>

namespace {

constexpr std::string_view FLAG_LETTERS = "hvl";
constexpr std::string_view FLAG_NAMES[] = {"help", "version", "license"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char)
{
    return 1;
}

constexpr FlagTable FLAGS{FLAG_LETTERS, FLAG_NAMES, apply_flag};

}  // namespace

int main(int argc, char* argv[])
{
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    (void)arguments;
    return finish_standard_output();
}
