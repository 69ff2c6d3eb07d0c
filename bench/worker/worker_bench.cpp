// The worker's cycle against a zero-latency in-memory module, beside its two parts alone
// (the bare engine pass and the bare hand-off into a live Qt event loop), so that the share
// of each shows as a ratio; the CPU use of an idle worker; the time to end it while the
// module hangs. The Qt event loop runs on the main thread (the UI thread) and the
// benchmarks on a second thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "scripted.h"

namespace {

using namespace std::chrono_literals;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An open zero-latency module (answers "no switch pressed" at once) and a worker for it.
struct Rig {
    explicit Rig(bool hang = false) {
        backend = d2xx::scripted::Install();
        module = backend->Add({"BENCH001", "Lumbus bench module", 5, 0x04036001});
        module->SetResponder([](const std::vector<uint8_t>& written) {
            return std::vector<uint8_t>(written.size(), 0xFF);
        });
        module->HangReads(hang);
        Lumitf = new TLumitf;
        Lumitf->CrtCtlList();
        Lumitf->Open(Lumitf->GetCtl(0));
        trd = std::make_unique<TLumtrd>(true);
        trd->onDisplay = [this] { passes.release(); };
        trd->SetInterval(20);
        Lumitf->onHandleChanged = [worker = trd.get()] { worker->HandleChanged(); };
    }
    ~Rig() {
        Lumitf->onHandleChanged = nullptr;
        trd.reset();  // Terminate and WaitFor; the event loop serves the last hand-off
        delete Lumitf;
        Lumitf = nullptr;
        d2xx::SetBackends({});
    }

    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend;
    std::shared_ptr<d2xx::scripted::Device> module;
    std::unique_ptr<TLumtrd> trd;
    std::counting_semaphore<1 << 30> passes{0};  // one release per hand-off
};

void BM_BareEnginePass(benchmark::State& state) {
    TLumtrd trd(true);
    trd.Start();
    uint32_t tick = 0;
    trd.tick = [&tick] { return tick; };
    const auto module = [](uint8_t) { return std::optional<uint8_t>(0xFF); };
    for (auto _ : state) {
        trd.Pass(module);
        tick += 7;
        benchmark::DoNotOptimize(trd.LedOut);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEnginePass)->UseRealTime();

void BM_BareHandOff(benchmark::State& state) {
    int served = 0;
    const std::function<void()> noop = [&served] { ++served; };
    for (auto _ : state) {
        TThread::Synchronize(noop);
    }
    benchmark::DoNotOptimize(served);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHandOff)->UseRealTime();

void BM_WholeCycle(benchmark::State& state) {
    Rig rig;
    rig.trd->Resume();
    rig.trd->Start();
    for (auto _ : state) {
        rig.passes.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeCycle)->UseRealTime();

void BM_IdleCpu(benchmark::State& state) {
    Lumitf = new TLumitf;
    auto trd = std::make_unique<TLumtrd>(true);
    Lumitf->onHandleChanged = [worker = trd.get()] { worker->HandleChanged(); };
    trd->Resume();
    trd->Start();  // enabled, but no module open
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.counters["cpu_pct_of_core"] = 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
    }
    Lumitf->onHandleChanged = nullptr;
    trd.reset();
    delete Lumitf;
    Lumitf = nullptr;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EndWithHungModule(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>(true);
        rig->trd->Resume();
        rig->trd->Start();
        if (!rig->module->WaitReading(10s)) {
            state.SkipWithError("the worker never reached the hung read");
            break;
        }
        state.ResumeTiming();
        rig->trd->Terminate();
        rig->trd->WaitFor();
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EndWithHungModule)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    std::thread runner([&] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    status = QCoreApplication::exec();
    runner.join();
    return status;
}
