// glyvo: converts the accented letters of Italian text in code page 850 or
// Latin-1, from a named file or standard input, to standard output.
#include "accent/convert.h"
#include "accent/texts.h"
#include "common/file.h"
#include "common/options.h"
#include "common/output.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

OutputMode output_mode = MODE_ASCII;
// -u: the text is UTF-8 where the mode would otherwise read or write Latin-1.
bool utf8_text = false;

constexpr std::string_view FLAG_LETTERS = "tidwu";
constexpr std::string_view FLAG_NAMES[] = {"html", "inform", "dos", "win", "utf8"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 't': output_mode = MODE_HTML; return 0;
    case 'i': output_mode = MODE_INFORM; return 0;
    case 'd': output_mode = MODE_DOS; return 0;
    case 'w': output_mode = MODE_WIN; return 0;
    case 'u': utf8_text = true; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{
    FLAG_LETTERS, FLAG_NAMES, apply_flag, {print_usage, print_version, print_license}};

int convert(OutputMode mode, std::FILE* input, std::uint64_t& lost_characters)
{
    if (utf8_text) {
        switch (mode) {
        case MODE_HTML: return convert_utf8_html(input);
        case MODE_DOS: return convert_utf8_dos(input, lost_characters);
        case MODE_WIN: return convert_utf8_win(input);
        case MODE_INFORM: return convert_utf8_inform(input);
        case MODE_ASCII: break;
        }
        return convert_utf8_ascii(input);
    }
    switch (mode) {
    case MODE_HTML: return convert_html(input);
    case MODE_DOS: return convert_dos(input);
    case MODE_WIN: return convert_win(input);
    case MODE_INFORM: return convert_inform(input);
    case MODE_ASCII: break;
    }
    return convert_ascii(input);
}

// Converts one input to standard output, as a run that names only it (or
// none, for standard input): nothing carries over from one input to the next.
// Among several names, one that cannot be read is told on standard error
// (`name_failure`); a run naming one file says nothing of it.
int convert_input(std::FILE* input, std::string_view input_name, bool name_failure = false)
{
    // glyvo f >> f would read its own output and grow f without end.
    if (is_standard_output(input)) {
        report_input_is_output(input_name);
        return -1;
    }

    // Read ahead further, as for cat: the input is read once, start to end.
    posix_fadvise(fileno(input), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t lost_characters = 0;
    int status = convert(output_mode, input, lost_characters);
    if (status == OUTPUT_FAILED)
        return status;
    if (status == -1 && name_failure)
        report_input_not_read(input_name);
    if (finish_standard_output() != 0)
        return OUTPUT_FAILED;
    // Read errors keep their own status and are not reported.
    if (status == 0 && lost_characters > 0) {
        report_lost_characters(lost_characters);
        status = 1;
    }
    return status;
}

int convert_file(const char* path, bool name_failure)
{
    File input(std::fopen(path, "rt"));
    if (!input) {
        if (name_failure)
            report_input_not_opened(path);
        return -1;
    }
    return convert_input(input.get(), path, name_failure);
}

}  // namespace

int main(int argc, char* argv[])
{
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    // A name taken for flags went unconverted: the run is a failure.
    const int arguments_status = arguments.flag_unknown ? -1 : 0;
    if (arguments.stop)
        return finish_standard_output() != 0 ? -1 : arguments_status;

    // Each file is converted with buffers of the same size, over half a
    // megabyte: kept in the heap from one file to the next, rather than
    // mapped, faulted in and unmapped again for every file.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);

    // Nowhere to write the text: the failure, whatever the input.
    if (!standard_output_is_open())
        return -1;
    // Where the output is a pipe: the larger, the fewer switches between glyvo and its reader.
    enlarge_pipe(STDOUT_FILENO);
    if (arguments.input_paths.empty()) {
        // Where the input is a pipe: the larger, the fewer switches between its writer and glyvo.
        enlarge_pipe(STDIN_FILENO);
        return combine_status(arguments_status, convert_input(stdin, "standard input"));
    }
    bool several = arguments.input_paths.size() > 1;
    return combine_status(arguments_status,
                          handle_every_file(arguments.input_paths, [several](const char* path) {
                              return convert_file(path, several);
                          }));
}
