#pragma once

#include <cstdint>

// Milliseconds since an arbitrary start, from a monotonic clock, cut to 32 bits: wraps
// about every 49.7 days.
uint32_t GetTickCount();
