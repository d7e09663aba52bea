// Loaded into kavrel with LD_PRELOAD: every fdatasync waits two seconds
// first, as on a slow disk, so that a sync that runs beside the rest of the
// run is still at work, able to take a signal, when a test sends one.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int fdatasync(int fd)
{
    timespec pause = {2, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
