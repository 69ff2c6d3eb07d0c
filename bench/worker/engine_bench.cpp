// One pass of the worker (its requests, switch decoding, pacing check, pattern step) with
// no display hand-off and a module that answers at once: the floor under which the
// worker's cycle cannot go.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "Lumbus_trd.h"

namespace {

void BM_EnginePass(benchmark::State& state) {
    TLumtrd trd(true);
    uint32_t tick = 0;
    trd.tick = [&tick] { return tick; };
    trd.SetInterval(1);
    trd.Start();
    uint8_t answer = 0xFF;
    const auto module = [&answer](uint8_t) { return std::optional<uint8_t>(answer); };
    for (auto _ : state) {
        trd.Pass(module);
        ++tick;
        // Now and then a switch, so that decoding and mode changes are part of the mix.
        answer = static_cast<uint8_t>((tick % 64 == 0) ? ~(1u << ((tick / 64) % 8)) : 0xFFu);
        benchmark::DoNotOptimize(trd.LedOut);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePass);

}  // namespace
