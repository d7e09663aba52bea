// lumvex: prints a PNG file's header fields and, with -c, every chunk; with
// -k it checks the whole file as a decoder would read it.
#include "common/options.h"
#include "common/output.h"
#include "viewer/report.h"
#include "viewer/texts.h"

#include <string_view>

namespace {

int list_chunks = 0;
int check_file = 0;

constexpr std::string_view FLAG_LETTERS = "hvlck";
constexpr std::string_view FLAG_NAMES[] = {"help", "version", "license", "chunks", "check"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'h': print_usage(); return 1;
    case 'v': print_version(); return 1;
    case 'l': print_license(); return 1;
    case 'c': list_chunks = 1; return 0;
    case 'k': check_file = 1; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{FLAG_LETTERS, FLAG_NAMES, apply_flag};

}  // namespace

int main(int argc, char* argv[])
{
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    if (arguments.stop)
        return finish_standard_output();

    int status = 0;
    if (arguments.input_path.empty())
        print_hint();
    else
        // input_path views a whole argv entry, so its data is a terminated string.
        status = show_file(arguments.input_path.data(), list_chunks != 0, check_file != 0);
    if (finish_standard_output() != 0)
        status = -1;
    return status;
}
