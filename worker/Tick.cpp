/*
 * Counts milliseconds on the steady clock, so setting the system time cannot shift it.
 */
#include "Tick.h"

#include <chrono>

uint32_t GetTickCount() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}
