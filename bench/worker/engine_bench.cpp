// One pass of the pattern engine (switch decoding, pacing check, pattern step) with no
// display hand-off: the floor under which the worker's cycle cannot go.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "Lumbus_trd.h"

namespace {

void BM_EnginePass(benchmark::State& state) {
    TLumtrd trd(true);
    uint32_t tick = 0;
    trd.Tick = [&tick] { return tick; };
    trd.SetInterval(1);
    trd.Start();
    uint8_t answer = 0xFF;
    for (auto _ : state) {
        if (!trd.ChkSw() && trd.TimeUp()) {
            trd.MakePtn();
        }
        trd.SwIn = answer;
        ++tick;
        // Now and then a switch, so that decoding and mode changes are part of the mix.
        answer = static_cast<uint8_t>((tick % 64 == 0) ? ~(1u << ((tick / 64) % 8)) : 0xFFu);
        benchmark::DoNotOptimize(trd.LedOut);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePass);

}  // namespace
