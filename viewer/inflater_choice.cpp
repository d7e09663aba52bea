/*
 * Sorts a stream by its index first and its size second, so one already judged is skipped however
 * large it is.
 */
#include "viewer/inflater_choice.h"

#include "viewer/inflate.h"

InflaterChoice InflaterChoice::first_pass(bool read_again, std::uint64_t isal_from)
{
    InflaterChoice choice;
    choice.isal_allowed_ = read_again;
    choice.isal_from_ = isal_from;
    return choice;
}

InflaterChoice InflaterChoice::second_pass(std::uint64_t given_up)
{
    InflaterChoice choice;
    // isal_allowed_ stays false, so with given_up 3 streams 0 to 2 are JUDGED and zlib reads the
    // rest, whatever their size.
    choice.judged_before_ = given_up;
    return choice;
}

StreamReading InflaterChoice::reading(std::uint64_t index, std::uint64_t inflated_size) const
{
    if (index < judged_before_)
        return StreamReading::JUDGED;
    // Asked only of a large stream, so that a small image never loads ISA-L.
    if (isal_allowed_ && inflated_size >= isal_from_ &&
        inflate_backend_available(InflateBackend::ISAL))
        return StreamReading::ISAL;
    return StreamReading::ZLIB;
}
