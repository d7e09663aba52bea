/*
 * Renders the four bytes of a chunk type as printable text, escaping what a terminal should not
 * receive raw.
 */
#include "png/chunk_type.h"

PrintableType printable_type(const char (&type)[5], ZeroByte zero)
{
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    PrintableType printable{};
    // Four escaped bytes take 16 characters, which with the closing zero exactly fill `text`.
    char* out = printable.text;
    for (std::size_t i = 0; i < CHUNK_TYPE_SIZE && (type[i] != '\0' || zero == ZeroByte::ESCAPED);
         ++i) {
        auto byte = static_cast<unsigned char>(type[i]);
        if (byte >= 0x20 && byte <= 0x7E) {
            *out++ = static_cast<char>(byte);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = HEX_DIGITS[byte >> 4];
            *out++ = HEX_DIGITS[byte & 0x0F];
        }
    }
    *out = '\0';
    return printable;
}
