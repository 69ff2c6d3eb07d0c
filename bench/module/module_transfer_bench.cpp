// The round trip of a large transfer through the driver layer: one FT_Write of 1,000,000
// LED bytes to a virtual module, then one FT_Read of its 1,000,000 switch bytes, with the
// module answering at once and after 1000 us (its default latency). Two modules:
//   RoundTrip              the real ModuleCore in this process (its own I/O thread and
//                          socket, as in lumbus-module, with no events written);
//   RoundTripOutOfProcess  a lumbus-module --headless program with its default options
//                          (but the latency) and its standard output to /dev/null, as a
//                          user's test starts one.
// Printed, nothing asserted.
//
//   build/release/bench/module/module_transfer_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ModuleCore.h"
#include "ModuleProcess.h"
#include "backend.h"
#include "lumbus/d2xx.h"
#include "temp_folder.h"

namespace {

constexpr uint32_t kCount = 1000000;
// Time-outs far beyond any round trip, so that a slow one shows as slow, not as short.
constexpr uint32_t kTimeoutMs = 60000;

// Opens the module that listens in the folder; null when that fails.
FT_HANDLE Open() {
    FT_HANDLE handle = nullptr;
    std::string serial = lumbus_module::kDefaultSerial;
    if (FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK ||
        FT_SetTimeouts(handle, kTimeoutMs, kTimeoutMs) != FT_OK) {
        return nullptr;
    }
    return handle;
}

// Writes and reads the million bytes for every iteration; closes the handle.
void Measure(benchmark::State& state, FT_HANDLE handle) {
    const std::vector<uint8_t> out(kCount, 0x5A);
    std::vector<uint8_t> in(kCount);
    for (auto _ : state) {
        uint32_t written = 0;
        uint32_t got = 0;
        if (FT_Write(handle, out.data(), kCount, &written) != FT_OK || written != kCount ||
            FT_Read(handle, in.data(), kCount, &got) != FT_OK || got != kCount) {
            state.SkipWithError("the transfer came back short");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount);
    FT_Close(handle);
}

void UseFolder(const module_test::TempFolder& folder) {
    ::setenv("LUMBUS_MODULE_DIR", folder.Path().c_str(), 1);
    d2xx::SetBackends({d2xx::MakeVirtualBackend()});
}

void RoundTrip(benchmark::State& state) {
    module_test::TempFolder folder;
    UseFolder(folder);
    lumbus_module::ModuleOptions options;
    options.folder = folder.Path();
    options.latency = std::chrono::microseconds(state.range(0));
    lumbus_module::ModuleCore core(options, [](const lumbus_module::ModuleEvent&) {});
    std::string error;
    FT_HANDLE handle = nullptr;
    if (!core.Start(&error) || (handle = Open()) == nullptr) {
        state.SkipWithError(("no module: " + error).c_str());
        return;
    }
    Measure(state, handle);
    core.Stop();
    d2xx::SetBackends({});
}

void RoundTripOutOfProcess(benchmark::State& state) {
    module_test::TempFolder folder;
    UseFolder(folder);
    lumbus_module::ModuleProcess module;
    module.SetOutput(lumbus_module::ModuleProcess::Output::Discard);
    std::vector<std::string> arguments{"--headless"};
    if (state.range(0) != lumbus_module::kDefaultLatency.count()) {
        arguments.insert(arguments.end(), {"--latency-us", std::to_string(state.range(0))});
    }
    FT_HANDLE handle = nullptr;
    if (!module.Start(arguments, folder.Path()) ||
        !lumbus_module::ModuleProcess::WaitListening(folder.Path(),
                                                     lumbus_module::kDefaultSerial) ||
        (handle = Open()) == nullptr) {
        state.SkipWithError(("no lumbus-module: " + module.ErrorOutput()).c_str());
        return;
    }
    Measure(state, handle);
    module.Stop();
    d2xx::SetBackends({});
}

// Both modules at once and after 1000 us, five times each.
void Latencies(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("latency_us")
        ->Arg(0)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(false);
}

BENCHMARK(RoundTrip)->Apply(Latencies);
BENCHMARK(RoundTripOutOfProcess)->Apply(Latencies);

}  // namespace

BENCHMARK_MAIN();
