// Exchanges (one LED byte out, one switch byte back) per second with a lumbus-module that
// answers at once (--latency-us 0), with its default events and its standard output going
// to /dev/null, five ways in one run:
//   DriverExchange   FT_Write + FT_Read through the driver layer, as the program makes them;
//   DriverExchangeTraced  the same with the handle traced into a VCD file (FT_SetTrace,
//                    as LUMBUS_TRACE does), every LED byte a new one;
//   WireExchange     the same session frames written straight to the module's socket;
//   BareProcessPingPong  one byte each way over a SOCK_SEQPACKET socket pair to an echo
//                    process (a child of this one): what two processes cost at the least;
//   BarePingPong     the same to an echo thread of this process.
// The ratios at the end show what the layer and the module cost over the bare sockets.
// Run under `taskset -c N`, every thread and process (the module and the echo process
// too) shares one core.
//
//   build/release/bench/module/module_exchange_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "ModuleProcess.h"
#include "backend.h"
#include "folder.h"
#include "lumbus/d2xx.h"
#include "temp_folder.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;

constexpr char kSerial[] = "BENCH";

// The best exchanges per second of each benchmark's runs, for the ratios: the machine is
// shared, and the best run is the one least disturbed.
std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// One module for the whole run, in a folder of its own, as a user starts one: its default
// events, its output to /dev/null.
struct Rig {
    Rig() {
        ::setenv("LUMBUS_MODULE_DIR", folder.Path().c_str(), 1);
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
        module.SetOutput(lumbus_module::ModuleProcess::Output::Discard);
        ok =
            module.Start({"--headless", "--serial", kSerial, "--latency-us", "0"}, folder.Path()) &&
            lumbus_module::ModuleProcess::WaitListening(folder.Path(), kSerial);
    }
    module_test::TempFolder folder;
    lumbus_module::ModuleProcess module;
    bool ok = false;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// Runs `exchange` (false: failed) for every iteration and records the rate.
template <typename Exchange>
void Measure(benchmark::State& state, const char* name, Exchange&& exchange) {
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!exchange()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetItemsProcessed(state.iterations());
    if (took >= std::chrono::milliseconds(500)) {  // not one of the short trial runs
        double& best = Rates()[name];
        best = std::max(best, static_cast<double>(state.iterations()) / took.count());
    }
}

void DriverRoundTrips(benchmark::State& state, const char* name, bool traced) {
    if (!TheRig().ok) {
        state.SkipWithError("lumbus-module did not start");
        return;
    }
    FT_HANDLE handle = nullptr;
    std::string serial = kSerial;
    if (FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
        state.SkipWithError("FT_OpenEx failed");
        return;
    }
    // One file for all runs: a trace stays open until the program ends.
    const std::string trace = TheRig().folder.Path() + "/bench.vcd";
    if (traced && FT_SetTrace(handle, trace.c_str()) != FT_OK) {
        FT_Close(handle);
        state.SkipWithError("FT_SetTrace failed");
        return;
    }
    uint8_t led = 0;
    Measure(state, name, [&] {
        uint8_t in = 0;
        uint32_t done = 0;
        ++led;
        return FT_Write(handle, &led, 1, &done) == FT_OK &&
               FT_Read(handle, &in, 1, &done) == FT_OK && done == 1;
    });
    FT_Close(handle);
}

void DriverExchange(benchmark::State& state) {
    DriverRoundTrips(state, "DriverExchange", false);
}

void DriverExchangeTraced(benchmark::State& state) {
    DriverRoundTrips(state, "DriverExchangeTraced", true);
}

void WireExchange(benchmark::State& state) {
    if (!TheRig().ok) {
        state.SkipWithError("lumbus-module did not start");
        return;
    }
    sockaddr_un address{};
    socklen_t length = 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const uint8_t open = static_cast<uint8_t>(Frame::Open);
    uint8_t reply[lumbus_wire::kMaxFrame];
    if (!lumbus_wire::SocketAddress(TheRig().folder.Path(), lumbus_wire::SocketName(kSerial),
                                    &address, &length) ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::send(fd.Get(), &open, 1, MSG_NOSIGNAL) != 1 ||
        ::recv(fd.Get(), reply, sizeof reply, 0) < 1 ||
        reply[0] != static_cast<uint8_t>(Frame::OpenReply)) {
        state.SkipWithError("cannot open a session");
        return;
    }
    uint8_t data[2] = {static_cast<uint8_t>(Frame::Data), 0};
    Measure(state, "WireExchange", [&] {
        ++data[1];
        return ::send(fd.Get(), data, 2, MSG_NOSIGNAL) == 2 &&
               ::recv(fd.Get(), reply, sizeof reply, 0) == 2;
    });
}

// Answers every byte on `fd` with its complement until the other end closes.
void Echo(int fd) {
    uint8_t byte = 0;
    while (::recv(fd, &byte, 1, 0) == 1) {
        byte = static_cast<uint8_t>(~byte);
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            break;
        }
    }
}

// One byte each way over `fd` to an echo, as the rate of `name`.
void PingPong(benchmark::State& state, const char* name, int fd) {
    uint8_t out = 0;
    Measure(state, name, [&] {
        uint8_t in = 0;
        ++out;
        return ::send(fd, &out, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &in, 1, 0) == 1;
    });
}

// A SOCK_SEQPACKET socket pair into *near and *far; false, with the benchmark skipped,
// when there is none.
bool SocketPair(benchmark::State& state, UniqueFd* near, UniqueFd* far) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return false;
    }
    near->Reset(pair[0]);
    far->Reset(pair[1]);
    return true;
}

void BarePingPong(benchmark::State& state) {
    UniqueFd near;
    UniqueFd far;
    if (!SocketPair(state, &near, &far)) {
        return;
    }
    std::thread echo([far = std::move(far)] { Echo(far.Get()); });
    PingPong(state, "BarePingPong", near.Get());
    ::shutdown(near.Get(), SHUT_RDWR);
    echo.join();
}

// The same to a child process, which does nothing but echo; it ends when this end closes.
void BareProcessPingPong(benchmark::State& state) {
    UniqueFd near;
    UniqueFd far;
    if (!SocketPair(state, &near, &far)) {
        return;
    }
    const pid_t echo = ::fork();
    if (echo < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    if (echo == 0) {
        // Only calls that are safe in the child of a threaded process.
        ::close(near.Get());
        Echo(far.Get());
        ::_exit(0);
    }
    far.Reset();
    PingPong(state, "BareProcessPingPong", near.Get());
    near.Reset();
    int status = 0;
    ::waitpid(echo, &status, 0);
}

// Taken in turns, three times over, so that a disturbance does not fall on one alone.
BENCHMARK(BarePingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(BareProcessPingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(WireExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchangeTraced)->MinTime(1.0)->UseRealTime();
BENCHMARK(BarePingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(BareProcessPingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(WireExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchangeTraced)->MinTime(1.0)->UseRealTime();
BENCHMARK(BarePingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(BareProcessPingPong)->MinTime(1.0)->UseRealTime();
BENCHMARK(WireExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchange)->MinTime(1.0)->UseRealTime();
BENCHMARK(DriverExchangeTraced)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& rates = Rates();
    const auto bare = rates.find("BareProcessPingPong");
    if (bare != rates.end() && bare->second > 0) {
        for (const auto& [name, rate] : rates) {
            std::printf(
                "%-20s %10.0f exchanges/s at best  %5.2f of the bare ping-pong between "
                "two processes\n",
                name.c_str(), rate, rate / bare->second);
        }
    }
    const auto plain = rates.find("DriverExchange");
    const auto traced = rates.find("DriverExchangeTraced");
    if (plain != rates.end() && traced != rates.end() && plain->second > 0) {
        std::printf("traced / untraced driver exchanges: %.2f\n", traced->second / plain->second);
    }
    return 0;
}
