// lumvex: prints a PNG file's header fields and, with -c, every chunk.
#include "common/options.h"
#include "common/output.h"

#include <string_view>

namespace {

int list_chunks = 0;

constexpr std::string_view FLAG_LETTERS = "hvlc";
constexpr std::string_view FLAG_NAMES[] = {"help", "version", "license", "chunks"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'c': list_chunks = 1; return 0;
    default: return 1;
    }
}

constexpr FlagTable FLAGS{FLAG_LETTERS, FLAG_NAMES, apply_flag};

}  // namespace

int main(int argc, char* argv[])
{
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    (void)arguments;
    return finish_standard_output();
}
