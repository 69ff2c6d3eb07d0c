// The time a scan takes (TLumitf::CrtCtlList, what "USBスキャン" runs) with one module that
// answers and 0, 1 or 4 modules beside it that were stopped with SIGSTOP: they keep their
// sockets but never answer, and the listing waits for them until its time-out. Beside it,
// a bare Info query of the answering module over its socket. lumbus-module --headless
// programs in a folder of their own; printed, nothing asserted.
//
//   build/release/bench/module/module_scan_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "Lumbus_itf.h"
#include "ModuleProcess.h"
#include "backend.h"
#include "folder.h"
#include "stopped_module.h"
#include "temp_folder.h"
#include "wire.h"

namespace {

using lumbus_module::ModuleProcess;
using lumbus_posix::UniqueFd;
using lumbus_wire::Frame;

constexpr char kAnswering[] = "SCAN-A";
// Each scan leaves a connection in a stopped module's queue, which holds 16: ten scans
// keep every one of them waiting for its answer.
constexpr int kScans = 10;

// A folder of modules: the one that answers and `stopped` more, stopped while this lives.
struct Rig {
    explicit Rig(int stopped) {
        ::setenv("LUMBUS_MODULE_DIR", folder.Path().c_str(), 1);
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
        ok = answering.StartAttached({"--serial", kAnswering}, folder.Path());
        for (int i = 0; ok && i < stopped; ++i) {
            auto& module = others.emplace_back(std::make_unique<ModuleProcess>());
            ok = module->StartAttached({"--serial", "SCAN-S" + std::to_string(i)}, folder.Path());
            stops.push_back(std::make_unique<test_support::StoppedModule>(*module));
            ok = ok && stops.back()->Stopped();
        }
    }
    ~Rig() {
        stops.clear();  // they go on, and can end
        d2xx::SetBackends({});
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    module_test::TempFolder folder;
    ModuleProcess answering;
    std::vector<std::unique_ptr<ModuleProcess>> others;
    std::vector<std::unique_ptr<test_support::StoppedModule>> stops;
    bool ok = false;
};

void Scan(benchmark::State& state) {
    const int stopped = static_cast<int>(state.range(0));
    Rig rig(stopped);
    if (!rig.ok) {
        state.SkipWithError("lumbus-module did not start or stop");
        return;
    }
    TLumitf lumitf;
    for (auto _ : state) {
        if (lumitf.CrtCtlList() != 1) {
            state.SkipWithError("the answering module was not listed alone");
            break;
        }
    }
}

// Connect, Info, InfoReply: what the listing asks each module, straight over the socket.
void BareInfoQuery(benchmark::State& state) {
    Rig rig(0);
    sockaddr_un address{};
    socklen_t length = 0;
    if (!rig.ok || !lumbus_wire::SocketAddress(
                       rig.folder.Path(), lumbus_wire::SocketName(kAnswering), &address, &length)) {
        state.SkipWithError("lumbus-module did not start");
        return;
    }
    const uint8_t info = static_cast<uint8_t>(Frame::Info);
    uint8_t reply[lumbus_wire::kMaxFrame];
    for (auto _ : state) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::send(fd.Get(), &info, 1, MSG_NOSIGNAL) != 1 ||
            ::recv(fd.Get(), reply, sizeof reply, 0) < 1 ||
            reply[0] != static_cast<uint8_t>(Frame::InfoReply)) {
            state.SkipWithError("no answer to Info");
            break;
        }
    }
}

BENCHMARK(BareInfoQuery)->Iterations(kScans)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan)->Arg(0)->Arg(1)->Arg(4)->Iterations(kScans)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
