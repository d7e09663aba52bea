// iconv, run here, as the oracle for glyvo's code-page modes with -u.
#pragma once

#include "tests/accent_oracle.h"
#include "tests/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

inline const std::string ICONV = "/usr/bin/iconv";

inline std::string iconv(const std::vector<std::string>& arguments, const std::string& input)
{
    std::vector<std::string> words{ICONV};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_program(words, {.input = input}).output;
}

// The characters of code page 850, as iconv reads its 256 bytes.
inline Cp850Repertoire cp850_from_iconv()
{
    const std::string text = iconv({"-f", "CP850", "-t", "UTF-8"}, every_byte());
    Cp850Repertoire repertoire{};
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < repertoire.size(); ++count) {
        std::size_t length = read_utf8(text, at, repertoire[count]);
        EXPECT_GT(length, 0U) << "iconv wrote malformed UTF-8 at " << at;
        at += std::max<std::size_t>(length, 1);
    }
    EXPECT_EQ(count, repertoire.size());
    return repertoire;
}
