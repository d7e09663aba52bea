/*
 * One descriptor carries the copy from make, which fills it, to put_back, which reads it and so
 * needs a make that returned 0; the destructor unlinks the name unless keep came first.
 */
#include "replacement/original_copy.h"

#include "replacement/temp_name.h"

#include <fcntl.h>
#include <unistd.h>

void put_times_back(int target, const struct stat& status)
{
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    (void)futimens(target, times);
}

OriginalCopy::~OriginalCopy()
{
    // A copy that make left incomplete goes too.
    if (descriptor_.get() >= 0 && !kept_)
        (void)unlinkat(folder_, name_.c_str(), 0);
}

int OriginalCopy::make(int original, off_t size, Block& block)
{
    descriptor_.reset(create_temp_name(folder_, prefix_, name_));
    if (descriptor_.get() < 0)
        return -1;
    path_ += name_;
    if (copy_bytes(original, descriptor_.get(), size, block) != 0 ||
        fsync(descriptor_.get()) != 0 || fsync(folder_) != 0)
        return -1;
    return 0;
}

int OriginalCopy::put_back(int target, const struct stat& status, Block& block) const
{
    if (ftruncate(target, status.st_size) != 0 ||
        copy_bytes(descriptor_.get(), target, status.st_size, block) != 0 ||
        ftruncate(target, status.st_size) != 0)
        return -1;
    // After the last write, which would set the modification time to now, and before the sync.
    put_times_back(target, status);
    return fsync(target);
}
