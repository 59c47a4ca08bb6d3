// GoogleTest names for the rows of a table of cases, from their words.
#pragma once

#include <string>

// Letters and digits only, each word capitalised, a minus sign spelt out:
// "universe -1 is dropped" is "UniverseMinus1IsDropped".
inline std::string TestNameFrom(const char *words)
{
    std::string name;
    bool wordStart = true;
    for (const char *p = words; *p != '\0'; ++p) {
        char c = *p;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (c == '-' && wordStart && p[1] >= '0' && p[1] <= '9') {
            name += "Minus";  // a sign, as in "universe -1"
            continue;
        }
        if (!letter && !digit) {
            wordStart = true;
            continue;
        }
        if (wordStart && c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        name += c;
        wordStart = false;
    }
    return name;
}
