#include "scrambler/key.h"

#include <cstdlib>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int parse_scramble_key(std::string_view text, ScrambleKey& key)
{
    if (text.size() != 2 * key.bytes.size())
        return -1;
    ScrambleKey parsed{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0)
            return -1;
        std::uint8_t& byte = parsed.bytes[i / 2];
        byte = static_cast<std::uint8_t>(byte << 4 | digit);
    }
    key = parsed;
    return 0;
}

int key_from_environment(ScrambleKey& key)
{
    key = SCRAMBLE_KEY;
    const char* setting = std::getenv("KAVREL_KEY");
    return setting == nullptr ? 0 : parse_scramble_key(setting, key);
}
