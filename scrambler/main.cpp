// kavrel: scrambles a PNG file in place, or restores a scrambled one.
#include "common/options.h"
#include "common/output.h"
#include "scrambler/chunk.h"
#include "scrambler/pass.h"
#include "replacement/replace.h"
#include "scrambler/texts.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Set by -f: a file is restored even when the key does not fit it.
int force_restore = 0;
// Set by -s or -r, the last of them winning: the one way every file is to go,
// so that a batch run again leaves the files already done as they are.
// `unknown`: each file goes the other way from where it is.
ScrambleDirection wanted_direction = ScrambleDirection::unknown;

constexpr std::string_view FLAG_LETTERS = "fsr";
constexpr std::string_view FLAG_NAMES[] = {"force", "scramble", "restore"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'f': force_restore = 1; return 0;
    case 's': wanted_direction = ScrambleDirection::scramble; return 0;
    case 'r': wanted_direction = ScrambleDirection::restore; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{FLAG_LETTERS, FLAG_NAMES, apply_flag,
                          {print_usage, print_version, print_license}};

// KAVREL_KEY, when set at all, must be a valid key: falling back to the
// built-in one would scramble with a key the user does not expect.
int select_key(ScrambleKey& key)
{
    key = SCRAMBLE_KEY;
    const char* setting = std::getenv("KAVREL_KEY");
    return setting == nullptr ? 0 : parse_scramble_key(setting, key);
}

// One pass from the named file into the temporary file, which then takes the
// named file's place. The named file is touched only after the whole pass has
// succeeded.
int scramble_file(const char* path, const ScrambleKey& key)
{
    std::printf("Reading file %s\n", path);
    NamedFile named;
    if (open_named_file(path, named) != 0)
        return -1;
    if (wanted_direction != ScrambleDirection::unknown) {
        ScrambleDirection direction = find_direction(named.descriptor());
        if (direction != ScrambleDirection::unknown && direction != wanted_direction) {
            std::fputs(direction == ScrambleDirection::restore ? "Already scrambled, left as it is\n"
                                                               : "Not scrambled, left as it is\n",
                       stdout);
            return finish_standard_output();
        }
    }
    TempFile temp;
    if (create_temp_file(named, temp) != 0)
        return -1;
    std::FILE* input = named.stream.get();
    std::FILE* output = temp.stream();
    PassReport report;
    if (scramble_stream(input, output, key, report) != 0) {
        print_failure("Not a png file!\n");
        return -1;
    }
    // A read error is not the end of the image: replacing would lose the rest.
    if (std::ferror(input) != 0) {
        print_failure("File Error!\n");
        return -1;
    }
    if (report.verdict != KeyVerdict::fits && force_restore == 0) {
        print_failure("Key Error!\n");
        std::fputs(report.verdict == KeyVerdict::key_value_differs
                       ? "The file was scrambled with another key: set KAVREL_KEY to that key; "
                         "-f would restore it broken\n"
                       : "The image data does not fit this key: set KAVREL_KEY to the key that "
                         "scrambled it; -f restores it anyway\n",
                   stdout);
        return -1;
    }
    if (finish_temp_file(temp) != 0)
        return -1;
    if (patch_marker(temp.descriptor(), report) != 0) {
        print_failure("Temp File writing Error!\n");
        return -1;
    }
    // The failure status must mean that the file is as it was, so output that
    // went nowhere (a full disk, a closed descriptor) stops the run here.
    if (finish_standard_output() != 0)
        return -1;
    return replace_named_file(named, temp);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (hold_standard_descriptors() != 0)
        return -1;
    (void)wait_on_full_standard_streams();
    Arguments arguments = read_arguments(argc, argv, FLAGS);
    // A mistyped flag may have meant the other direction, or a name may have
    // been taken for -f: no file is touched.
    if (arguments.flag_unknown) {
        (void)finish_standard_output();
        return -1;
    }
    if (arguments.stop)
        return finish_standard_output();
    if (arguments.input_paths.empty()) {
        print_hint();
        return finish_standard_output();
    }

    int status = 0;
    ScrambleKey key;
    if (select_key(key) != 0) {
        print_failure("Key Error!\n");
        status = -1;
    } else {
        bool several = arguments.input_paths.size() > 1;
        status = handle_every_file(arguments.input_paths, [&key, several](const char* path) {
            int file_status = scramble_file(path, key);
            if (several)
                name_failure("kavrel", path, file_status);
            return file_status;
        });
    }
    if (finish_standard_output() != 0)
        status = -1;
    return status;
}
