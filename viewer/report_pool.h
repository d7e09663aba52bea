// lumvex over several names, several files at once: workers take the names
// in turn and run each one's whole report with its text held in memory; the
// main thread prints each report whole, in the order of the names, then what
// follows it (its failure named on standard error), and flushes standard
// output after each, so that the run prints what the runs naming one file
// each print one after another. A failed standard output stops the run, as
// it does one file after another: no further name is opened.
//
// Only a regular file is read by a worker, as a stat of its name finds it.
// Any other name (a FIFO, a pipe, a device, one that a stat cannot find) is
// reported by the main thread at its turn, after every name before it: its
// reads take from what others give it, and may wait for them.
//
// The memory stays bounded: a worker takes a name only a few names ahead of
// the one being printed, and one whose report grows long before its turn
// waits for it; the text of the report being printed goes out as it comes.
#pragma once

#include "viewer/report_output.h"

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string_view>

// One name's whole report, into `sink`: where `named` is given, a stat of the
// name found a regular file of that status. Returns the run's status.
using ReportOne = int (*)(const char* path, ReportSink& sink, const struct stat* named);
// Called on the main thread once a name's report is printed, with the
// failure that report noted (common/output.h) as the main thread's own.
using AfterReport = void (*)(const char* path, int status);

// Reports every name, `jobs` at once, and returns the combined status
// (common/options.h), -1 once standard output has failed.
int report_at_once(std::span<const std::string_view> paths, std::size_t jobs, ReportOne report,
                   AfterReport after);
