#include "scrambler/pass.h"

#include "png/stream.h"

int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key)
{
    if (check_signature(input, output) != 0)
        return -1;
    int result = process_chunk(input, output, 0, key);
    if (result == 0)
        result = process_chunk(input, output, 1, key);
    while (result == 0)
        result = process_chunk(input, output, 0, key);
    return 0;
}
