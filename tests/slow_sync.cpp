// Loaded into kavrel with LD_PRELOAD: every fdatasync takes two seconds, as
// on a slow disk, so that a sync that runs beside the rest of the run is still
// at work, able to take a signal, when a test sends one. It syncs nothing:
// kavrel's own fsync, left alone, makes the result durable.
#include <time.h>

extern "C" int fdatasync(int /*fd*/)
{
    timespec pause = {2, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return 0;
}
