#include "scrambler/pass.h"

#include "png/stream.h"
#include "scrambler/key_check.h"

int scramble_stream(std::FILE* input, std::FILE* output, const ScrambleKey& key,
                    KeyCheck* key_check)
{
    if (check_signature(input, output) != 0)
        return -1;
    int result = process_chunk(input, output, 0, key, key_check);
    if (result == 0)
        result = process_chunk(input, output, 1, key, key_check);
    while (result == 0)
        result = process_chunk(input, output, 0, key, key_check);
    if (result == 1 && key_check != nullptr)
        key_check->finish();
    return 0;
}
