// Figures across the boundaries of an unsigned 32-bit number, as the driver
// gives them (a 64-bit counter or a 32-bit value), with the number the
// script must see: the low 32 bits, 0 to 4294967295, never negative.
#pragma once

#include <cstdint>

namespace unsigned_cases {

struct Case {
    uint64_t driver;   // the driver's figure; 32-bit fields take its low 32 bits
    const char *seen;  // the script's number, written "%.0f"
};

inline constexpr Case kCases[] = {
    {0, "0"},
    {1, "1"},
    {2147483647u, "2147483647"},                  // 2^31 - 1
    {2147483648u, "2147483648"},                  // 2^31
    {3000000000u, "3000000000"},
    {4294967295u, "4294967295"},                  // 2^32 - 1
    {UINT64_C(0x100000000), "0"},                 // 2^32: a counter that wrapped once
    {UINT64_C(0x100000005), "5"},
    {UINT64_C(5000000000), "705032704"},          // 5 GB: 5000000000 - 2^32
    {UINT64_C(0x2FFFFFFFF), "4294967295"},
    {UINT64_C(0x7FFFFFFF80000000), "2147483648"},
    {UINT64_MAX, "4294967295"},
};

// The Lua function `record`, which keeps its arguments in the global `args`
// as texts: numbers as "%.0f" (exact for every 32-bit figure), others as
// they are.
inline const char *recorder() {
    return R"(
function record(...)
  args = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    args[i] = type(v) == 'number' and string.format('%.0f', v) or tostring(v)
  end
end
)";
}

}  // namespace unsigned_cases
