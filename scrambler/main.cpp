// kavrel: scrambles a PNG file, or restores a scrambled one, with the same
// command. For each name, one pass from the named file into a temporary file
// beside it (pass.h), which then takes the named file's place (replacement/);
// the run says each failure with the lines of texts.h.
#include "common/batch.h"
#include "common/options.h"
#include "common/output.h"
#include "replacement/replace.h"
#include "replacement/signals.h"
#include "scrambler/key.h"
#include "scrambler/pass.h"
#include "scrambler/texts.h"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// Set by -f: a file is restored even when the key does not fit it.
bool force_restore = false;
// Set by -s or -r, the last of them winning: the one way every file is to go,
// so that a batch run again leaves the files already done as they are.
// None: each file is toggled, going the other way from where it is.
std::optional<Direction> only_direction;

// What the names of kavrel's temporary files begin with, so that a user
// who finds one knows whose it is.
constexpr std::string_view TEMP_PREFIX = "kavrel.tmp";

constexpr std::string_view FLAG_LETTERS = "fsr";
constexpr std::string_view FLAG_NAMES[] = {"force", "scramble", "restore"};
static_assert(std::size(FLAG_NAMES) == FLAG_LETTERS.size());

int apply_flag(char letter)
{
    switch (letter) {
    case 'f': force_restore = true; return 0;
    case 's': only_direction = Direction::SCRAMBLE; return 0;
    case 'r': only_direction = Direction::RESTORE; return 0;
    default: return 0;
    }
}

constexpr FlagTable FLAGS{
    FLAG_LETTERS, FLAG_NAMES, apply_flag, {print_usage, print_version, print_license}};

FileRun fail(std::FILE* report, const char* line)
{
    std::fputs(line, report);
    return {-1, line};
}

// The lines that follow a failed replacement: what failed, and where the
// files it kept are.
FileRun report_replacement(std::FILE* report, const ReplacementOutcome& outcome)
{
    const FileRun run = fail(report, failure_line(outcome.failure));
    if (!outcome.result_kept.empty())
        std::fprintf(report, "Result kept in %s\n", outcome.result_kept.c_str());
    if (!outcome.original_kept.empty())
        std::fprintf(report, "Original kept in %s\n", outcome.original_kept.c_str());
    // A signal held meanwhile ends the run as soon as the outcome goes: what
    // names the kept files must be out by then.
    (void)std::fflush(report);
    return run;
}

// One pass from the named file into the temporary file, which then takes the
// named file's place; its lines go to the turn's report. The named file is
// touched only after the whole pass has succeeded and its lines have gone out
// (or, among several files at once, while standard output has not failed).
FileRun scramble_or_restore_file(const FileTurn& turn, const ScrambleKey& key,
                                 FolderSyncs& folder_syncs)
{
    std::FILE* report = turn.report;
    std::fprintf(report, "Reading file %s\n", turn.path);
    NamedFile named;
    if (const ReplacementFailure failure =
            open_named_file(turn.path, TEMP_PREFIX, turn.found, named);
        failure != ReplacementFailure::NONE)
        return fail(report, failure_line(failure));
    if (only_direction) {
        const std::optional<Direction> direction = find_direction(named.descriptor());
        if (direction && direction != only_direction) {
            std::fputs(direction == Direction::RESTORE ? "Already scrambled, left as it is\n"
                                                       : "Not scrambled, left as it is\n",
                       report);
            return {finish_output(report), nullptr};
        }
    }
    TempFile temp;
    if (const ReplacementFailure failure = create_temp_file(named, turn.worker, temp);
        failure != ReplacementFailure::NONE)
        return fail(report, failure_line(failure));
    std::FILE* input = named.stream.get();
    PassReport pass;
    if (scramble_or_restore({input, temp.stream(), report}, key, pass) != 0)
        return fail(report, NOT_PNG_ERROR);
    // A read error is not the end of the image: replacing would lose the rest.
    if (std::ferror(input) != 0)
        return fail(report, FILE_ERROR);
    if (pass.verdict != KeyVerdict::FITS && !force_restore) {
        const FileRun run = fail(report, KEY_ERROR);
        std::fputs(pass.verdict == KeyVerdict::KEY_VALUE_DIFFERS
                       ? "The file was scrambled with another key: set KAVREL_KEY to that key; "
                         "-f would restore it broken\n"
                       : "The image data does not fit this key: set KAVREL_KEY to the key that "
                         "scrambled it; -f restores it anyway\n",
                   report);
        return run;
    }
    std::optional<FinishedTempFile> finished = finish_temp_file(std::move(temp));
    if (!finished ||
        (pass.marker_patch_due &&
         finished->write_at(pass.marker_patch, static_cast<off_t>(pass.marker_patch_offset)) != 0))
        return fail(report, TEMP_WRITING_ERROR);
    // The failure status must mean that the file is as it was, so output that
    // went nowhere (a full disk, a closed descriptor) stops the run here.
    if (finish_output(report) != 0)
        return {-1, nullptr};
    const ReplacementOutcome outcome =
        replace_named_file(named, std::move(*finished), folder_syncs);
    return outcome.failed() ? report_replacement(report, outcome) : FileRun{};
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
    std::size_t jobs = 1;
    if (key_from_environment(key) != 0) {
        std::fputs(KEY_ERROR, stdout);
        status = -1;
    } else if (jobs_from_environment("kavrel", "KAVREL_JOBS", jobs) != 0) {
        status = -1;
    } else if (handle_cleanup_signals(jobs + 1) != 0) {  // a slot for each thread that runs files
        // Without it a signal would leave the temporary files behind.
        std::fputs(TEMP_CREATION_ERROR, stdout);
        status = -1;
    } else {
        // Every rename made durable before the run ends.
        FolderSyncs folder_syncs;
        status = handle_files(arguments.input_paths, jobs, "kavrel", SameFile::IN_TURN,
                              [&key, &folder_syncs](const FileTurn& turn) {
                                  return scramble_or_restore_file(turn, key, folder_syncs);
                              });
    }
    if (finish_standard_output() != 0)
        status = -1;
    let_a_signal_end_the_run();
    return status;
}
