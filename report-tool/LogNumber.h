// The numbers that the product's log names read as, and the highest of them.
// Portable, so it is unit-tested natively too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace report {

// The number a log's name reads as: leading blanks skipped, an optional sign,
// then decimal digits up to the first other character; modulo 2^32, "-" negating.
// A name without leading digits reads as 0.
uint32_t LogNumber(const char* name);

// The index of the name that reads as the highest number, compared unsigned;
// the first of equals wins; -1 when none reads above 0.
int HighestNumberedName(const std::vector<std::string>& names);

}  // namespace report
