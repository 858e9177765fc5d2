// MulDiv: the platform's scaling of a 32-bit value by a fraction.
#include <cstdint>
#include <limits>

#include <windows.h>

extern "C" {

int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0)
        return -1;
    int64_t product = static_cast<int64_t>(nNumber) * nNumerator;
    int64_t d = nDenominator;
    bool negative = (product < 0) != (d < 0);
    uint64_t p = static_cast<uint64_t>(product < 0 ? -product : product);
    uint64_t q = static_cast<uint64_t>(d < 0 ? -d : d);
    uint64_t result = (p + q / 2) / q;
    if (result > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return -1;
    return negative ? -static_cast<int>(result) : static_cast<int>(result);
}

}  // extern "C"
