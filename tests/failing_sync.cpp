// Loaded into kavrel with LD_PRELOAD: every fsync and fdatasync fails as on a
// disk that lost the data (EIO), so that a test sees what kavrel does then.
#include <cerrno>

extern "C" int fsync(int /*fd*/)
{
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int /*fd*/)
{
    errno = EIO;
    return -1;
}
