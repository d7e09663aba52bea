// Standard output is where every tool reports its results, so a failed write
// there (a full disk, a closed pipe) must reach the exit status.
#pragma once

// Flushes standard output and returns 0 when everything written to it so far
// has gone out, -1 when any write failed.
int finish_standard_output();
