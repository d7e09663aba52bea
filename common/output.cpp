#include "common/output.h"

#include <cstdio>

int finish_standard_output()
{
    bool flushed = std::fflush(stdout) == 0;
    return flushed && std::ferror(stdout) == 0 ? 0 : -1;
}
