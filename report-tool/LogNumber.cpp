/*
 * Reads the signed decimal number at the start of a log name, wrapping modulo 2^32. Then picks the
 * name whose number is greatest.
 */
#include "LogNumber.h"

namespace report {

uint32_t LogNumber(const char* name)
{
    const char* p = name;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint32_t value = 0;  // unsigned: digits beyond the range wrap around
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negation wraps too. "-1" reads as 4294967295, so it outranks any positive name.
    return negative ? 0u - value : value;
}

int HighestNumberedName(const std::vector<std::string>& names)
{
    uint32_t best = 0;
    int bestIndex = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t number = LogNumber(names[i].c_str());
        if (number > best) {
            best = number;
            bestIndex = static_cast<int>(i);
        }
    }
    return bestIndex;
}

}  // namespace report
