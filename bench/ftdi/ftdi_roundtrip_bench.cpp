// Round trips (one LED byte out, one switch byte back) per second against QEMU's emulated
// FT232BM, through the driver layer and, for comparison, through a bare libftdi loop in the
// same run. Runs inside the guest that ftdi_emulated_chip_run boots:
//
//   LUMBUS_QEMU_KERNEL_DIR=... ftdi_emulated_chip_run ftdi_roundtrip_bench
//
// Under QEMU's emulation the figures measure the emulated USB path, not a real chip's.
#include <benchmark/benchmark.h>
#include <ftdi.h>
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backend.h"
#include "emulated_chip.h"
#include "lumbus/d2xx.h"

namespace {

using namespace lumbus::emulated_chip;

void DriverRoundTrip(benchmark::State& state) {
    d2xx::SetBackends({d2xx::MakeFtdiBackend()});
    FT_HANDLE handle = nullptr;
    std::string serial = kSerial;
    if (FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
        state.SkipWithError("FT_OpenEx failed");
        return;
    }
    FT_ResetDevice(handle);
    FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    uint8_t led = 0;
    int64_t shortReads = 0;
    for (auto _ : state) {
        uint8_t in = 0;
        uint32_t done = 0;
        if (FT_Write(handle, &led, 1, &done) != FT_OK || FT_Read(handle, &in, 1, &done) != FT_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
        shortReads += done == 1 ? 0 : 1;
        benchmark::DoNotOptimize(in);
        ++led;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["short_reads"] = static_cast<double>(shortReads);
    FT_Close(handle);
}

struct ContextFree {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};

// The same exchange written straight against libftdi, as a program without the layer would.
void BareLibftdiRoundTrip(benchmark::State& state) {
    std::unique_ptr<ftdi_context, ContextFree> context(ftdi_new());
    if (!context || ftdi_usb_open_desc(context.get(), 0x0403, 0x6001, nullptr, kSerial) < 0) {
        state.SkipWithError("ftdi_usb_open_desc failed");
        return;
    }
    ftdi_set_latency_timer(context.get(), 2);
    ftdi_tcioflush(context.get());
    context->usb_read_timeout = 300;
    uint8_t led = 0;
    int64_t shortReads = 0;
    for (auto _ : state) {
        uint8_t in = 0;
        if (ftdi_write_data(context.get(), &led, 1) != 1) {
            state.SkipWithError("ftdi_write_data failed");
            break;
        }
        int got = 0;
        for (int tries = 0; got == 0 && tries < 150; ++tries) {
            got = ftdi_read_data(context.get(), &in, 1);
            if (got == LIBUSB_ERROR_TIMEOUT) {
                got = 0;
            }
        }
        if (got < 0) {
            state.SkipWithError("ftdi_read_data failed");
            break;
        }
        shortReads += got == 1 ? 0 : 1;
        benchmark::DoNotOptimize(in);
        ++led;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["short_reads"] = static_cast<double>(shortReads);
    ftdi_usb_close(context.get());
}

BENCHMARK(DriverRoundTrip)->MinTime(3.0)->UseRealTime();
BENCHMARK(BareLibftdiRoundTrip)->MinTime(3.0)->UseRealTime();
BENCHMARK(DriverRoundTrip)->MinTime(3.0)->UseRealTime();
BENCHMARK(BareLibftdiRoundTrip)->MinTime(3.0)->UseRealTime();

}  // namespace

// The guest runs this program with no arguments; its exit status is the run's result.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
