// lumvex: prints a PNG file's header fields and, with -c, every chunk; with
// -k it checks the whole file as a decoder would read it.
#include "common/batch.h"
#include "common/options.h"
#include "common/output.h"
#include "viewer/inflater_choice.h"
#include "viewer/report.h"
#include "viewer/texts.h"

#include <cstdio>
#include <string_view>

namespace {

int list_chunks = 0;
int check_file = 0;
int quiet = 0;
int json = 0;

constexpr std::string_view FLAG_LETTERS = "ckqj";
constexpr std::string_view FLAG_NAMES[] = {"chunks", "check", "quiet", "json"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'c': list_chunks = 1; return 0;
    case 'k': check_file = 1; return 0;
    case 'q': quiet = 1; return 0;
    case 'j': json = 1; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{
    FLAG_LETTERS, FLAG_NAMES, apply_flag, {print_usage, print_version, print_license}};

// One name's report, printed on the turn's stream.
FileRun report_file(const FileTurn& turn)
{
    if (json != 0)
        return show_file_as_json(turn.path, list_chunks != 0, check_file != 0, quiet != 0,
                                 turn.report, turn.found);
    return show_file(turn.path, list_chunks != 0, check_file != 0, quiet != 0,
                     ISAL_FROM_INFLATED_BYTES, turn.report, turn.found);
}

}  // namespace

int main(int argc, char* argv[])
{
    (void)wait_on_full_standard_streams();
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    // A name taken for flags went unread: the run cannot say "No errors".
    int status = arguments.flag_unknown ? -1 : 0;
    if (arguments.stop)
        return finish_standard_output() != 0 ? -1 : status;

    // LUMVEX_JOBS files at once, by default as many as the cores; a setting
    // that is no such number is refused before any file is opened.
    std::size_t jobs = 0;
    if (arguments.input_paths.empty()) {
        print_hint();
    } else if (jobs_from_environment("lumvex", "LUMVEX_JOBS", jobs) != 0) {
        status = -1;
    } else {
        // Among several names, a failed one is named on standard error too;
        // the quiet report's line, and the JSON one, name it already.
        const char* naming = quiet == 0 && json == 0 ? "lumvex" : nullptr;
        status = combine_status(status, handle_files(arguments.input_paths, jobs, naming,
                                                     SameFile::AT_ONCE, report_file));
    }
    if (finish_standard_output() != 0)
        status = -1;
    return status;
}
