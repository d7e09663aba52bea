// glyvo: converts the accented letters of Italian text in code page 850 or
// Latin-1, from a named file or standard input, to standard output.
#include "accent/convert.h"
#include "accent/texts.h"
#include "common/file.h"
#include "common/options.h"
#include "common/output.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

OutputMode output_mode = MODE_ASCII;
// -u: the text is UTF-8 where the mode would otherwise read or write Latin-1.
bool utf8_text = false;

constexpr std::string_view FLAG_LETTERS = "hvltidwu";
constexpr std::string_view FLAG_NAMES[] = {"help",   "version", "license", "html",
                                           "inform", "dos",     "win",     "utf8"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'h': print_usage(); return 1;
    case 'v': print_version(); return 1;
    case 'l': print_license(); return 1;
    case 't': output_mode = MODE_HTML; return 0;
    case 'i': output_mode = MODE_INFORM; return 0;
    case 'd': output_mode = MODE_DOS; return 0;
    case 'w': output_mode = MODE_WIN; return 0;
    case 'u': utf8_text = true; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{FLAG_LETTERS, FLAG_NAMES, apply_flag};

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

}  // namespace

int main(int argc, char* argv[])
{
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    if (arguments.stop)
        return finish_standard_output();

    // Nowhere to write the text: the failure, whatever the input.
    if (!standard_output_is_open())
        return -1;

    File named_input;
    std::FILE* input = stdin;
    if (!arguments.input_path.empty()) {
        // input_path views a whole argv entry, so its data is a terminated string.
        named_input.reset(std::fopen(arguments.input_path.data(), "rt"));
        if (!named_input)
            return -1;
        input = named_input.get();
    }

    // glyvo f >> f would read its own output and grow f without end.
    if (is_standard_output(input)) {
        report_input_is_output(arguments.input_path.empty() ? "standard input"
                                                            : arguments.input_path);
        return -1;
    }

    // Read ahead further, as for cat: the input is read once, start to end.
    posix_fadvise(fileno(input), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t lost_characters = 0;
    int status = convert(output_mode, input, lost_characters);
    if (finish_standard_output() != 0)
        status = -1;
    // Read and write errors keep their own status and are not reported.
    if (status == 0 && lost_characters > 0) {
        report_lost_characters(lost_characters);
        status = 1;
    }
    return status;
}
