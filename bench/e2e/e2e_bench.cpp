// The program end to end: the main window (offscreen) with its worker and a module, the
// module opened as a user opens it (the USB page's scan, a double-click on its row). It
// measures what a user of the program meets:
//   passes per second of the whole cycle with a module that answers at once, in memory
//     (the scripted back end) and through lumbus-module --latency-us 0;
//   step timing: |step period - interval| for the intervals 20, 100 and 500 ms against a
//     lumbus-module with its default latency (1 ms), from the times at which the module
//     received each new LED byte (its "led HH T" events);
//   the program's CPU use idle (no module open) and cycling, from its own CPU times;
//   the delay of an event posted to the UI thread, idle and cycling;
//   start-up time to the window painted, peak memory, and the time to end the program
//   ("終了" until the window's destruction is done) with a hung module and an answering one.
//
// The window lives in a process of its own for every figure but the last: this program
// started again with --child, which holds nothing but the window (the module's events are
// read here, not there) and prints its figures as "name value" lines. The figures come out
// as one JSON object on standard output; scripts/bench puts them into its table.
//
//   build/release/bench/e2e/e2e_bench [--steps N] [--short]
#include <stdlib.h>

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application.h"
#include "FontConfigLoad.h"
#include "Lumbus_trd.h"
#include "ModuleProcess.h"
#include "backend.h"
#include "core_set.h"
#include "measures.h"
#include "scripted.h"
#include "temp_folder.h"
#include "window_driver.h"

namespace {

using namespace std::chrono_literals;
using e2e_bench::Clock;
using e2e_bench::PostedEventProbe;
using e2e_bench::Quantile;
using e2e_bench::RunLoopFor;
using e2e_bench::WindowDriver;
using lumbus_module::ModuleProcess;
using test_support::CoreSet;
using Figures = std::map<std::string, double>;
using Ms = std::chrono::duration<double, std::milli>;

double Milliseconds(Clock::duration d) {
    return Ms(d).count();
}

double Nanoseconds(Clock::time_point t) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void Progress(const std::string& text) {
    std::fprintf(stderr, "e2e_bench: %s\n", text.c_str());
}

// ---------------------------------------------------------------------------------------
// The child: the program's window in a process of its own.

// What the program's window does in its process, in this order; a duration of 0 skips.
struct ChildOptions {
    bool scripted = false;  // an in-memory module that answers at once, instead of the folder
    bool open = false;      // open the first module listed
    int interval = 0;       // milliseconds typed into the speed entry first; 0: leave it at 100
    std::chrono::milliseconds idleCpu{0};       // CPU use before the open
    std::chrono::milliseconds idleProbe{0};     // posted-event delays before the open
    std::chrono::milliseconds cycle{0};         // passes per second after the open
    std::chrono::milliseconds cyclingCpu{0};    // CPU use after the open
    std::chrono::milliseconds cyclingProbe{0};  // posted-event delays after the open
};

// Median, 99th percentile and maximum of the posted-event delays over `duration`.
void Probe(std::chrono::milliseconds duration, const std::string& name, Figures* out) {
    PostedEventProbe probe;
    RunLoopFor(duration);
    probe.Stop();
    const std::vector<double>& delays = probe.Delays();
    (*out)[name + "_median_ms"] = Quantile(delays, 0.5);
    (*out)[name + "_p99_ms"] = Quantile(delays, 0.99);
    (*out)[name + "_max_ms"] = e2e_bench::Maximum(delays);
    (*out)[name + "_samples"] = static_cast<double>(delays.size());
}

// Per cent of one core that this process used over `duration` of its event loop.
double CpuPercent(std::chrono::milliseconds duration) {
    const double cpu = e2e_bench::ProcessCpuSeconds();
    const auto start = Clock::now();
    RunLoopFor(duration);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (e2e_bench::ProcessCpuSeconds() - cpu) / wall;
}

int RunBareWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(480, 320);
    Clock::time_point painted;
    if (!e2e_bench::ShowAndWaitPainted(window, &painted)) {
        std::printf("error the window was not painted\n");
        return 1;
    }
    std::printf("shown_ns %.0f\nhwm_kib %ld\n", Nanoseconds(painted), e2e_bench::PeakResidentKiB());
    return 0;
}

int RunProgramWindow(const ChildOptions& options, int argc, char** argv) {
    lumbus_fonts::StartFontConfigLoad();  // as the program's main does
    TApplication app(argc, argv);
    TApplication::setQuitOnLastWindowClosed(false);  // the ending is timed here, not by exec
    std::shared_ptr<d2xx::scripted::Device> device;
    if (options.scripted) {
        device = d2xx::scripted::Install()->Add(
            {.serial = "BENCH001", .description = "Lumbus bench module", .type = 5});
        device->SetResponder([](const std::vector<uint8_t>& written) {
            return std::vector<uint8_t>(written.size(), 0xFF);  // no switch pressed
        });
    } else {
        // Only the module folder: a chip attached to this machine stays out of the figures.
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    }
    Figures out;
    auto fail = [](const char* what) {
        std::printf("error %s\n", what);
        return 1;
    };

    WindowDriver window;
    Clock::time_point painted;
    if (!window.ShowAndWaitPainted(&painted)) {
        return fail("the window was not painted");
    }
    out["shown_ns"] = Nanoseconds(painted);
    out["hwm_shown_kib"] = static_cast<double>(e2e_bench::PeakResidentKiB());
    if (options.idleCpu > 0ms) {
        out["cpu_idle_pct"] = CpuPercent(options.idleCpu);
    }
    if (options.idleProbe > 0ms) {
        Probe(options.idleProbe, "delay_idle", &out);
    }
    // The speed is set before the module is opened, so that the cycle begins with it: the
    // all-lit frame, then mode 0 at that interval.
    if (options.interval > 0 && !window.SetSpeed(options.interval)) {
        return fail("the speed was not set");
    }
    if (options.open && !window.OpenFirstModule()) {
        return fail("the module did not open and cycle");
    }
    // Passes per second while `measure` runs the event loop.
    const auto passRate = [&window](const std::function<void()>& measure) {
        const uint64_t passes = window.Passes();
        const auto start = Clock::now();
        measure();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return static_cast<double>(window.Passes() - passes) / seconds;
    };
    if (options.cycle > 0ms) {
        out["passes_per_s"] = passRate([&] { RunLoopFor(options.cycle); });
    }
    if (options.cyclingCpu > 0ms) {
        out["cycling_passes_per_s"] =
            passRate([&] { out["cpu_cycling_pct"] = CpuPercent(options.cyclingCpu); });
    }
    if (options.cyclingProbe > 0ms) {
        Probe(options.cyclingProbe, "delay_cycling", &out);
    }
    out["hwm_kib"] = static_cast<double>(e2e_bench::PeakResidentKiB());
    out["end_ms"] = Milliseconds(window.End());
    for (const auto& [name, value] : out) {
        std::printf("%s %.6f\n", name.c_str(), value);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The parent: modules, children, and the figures.

struct ChildResult {
    bool ok = false;
    Clock::time_point started;
    Figures figures;
};

// Runs this program as a child with `arguments`; its figures, once it has ended.
ChildResult RunChildProcess(const QStringList& arguments, std::chrono::milliseconds limit) {
    ChildResult result;
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(arguments);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    result.started = Clock::now();
    child.start();
    if (!child.waitForFinished(static_cast<int>(limit.count()))) {
        Progress("a child did not end in time: " + arguments.join(' ').toStdString());
        child.kill();
        child.waitForFinished();
        return result;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2 && words[0] != "error") {
            result.figures[words[0].toStdString()] = words[1].toDouble();
        } else if (!line.isEmpty()) {
            Progress("child: " + line.toStdString());
        }
    }
    result.ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    return result;
}

// A headless lumbus-module in the benchmark's folder; null when it did not attach.
std::unique_ptr<ModuleProcess> StartModule(const std::string& folder,
                                           std::vector<std::string> arguments) {
    auto module = std::make_unique<ModuleProcess>();
    arguments.insert(arguments.begin(), {"--serial", "BENCH"});
    if (!module->StartAttached(arguments, folder)) {
        Progress("lumbus-module did not start: " + module->ErrorOutput());
        return nullptr;
    }
    return module;
}

// |period - interval| of the pattern steps a module received, in milliseconds: a step is a
// change of the LED byte. The cycle runs mode 0 from its all-lit first frame (0xFF); the
// first step after it is made at once, so the periods begin with the step after that. At
// most `steps` periods.
std::vector<double> StepErrors(const std::vector<std::string>& lines, int interval, size_t steps) {
    struct Change {
        unsigned led;
        double ms;
    };
    std::vector<Change> changes;
    for (const std::string& line : lines) {
        unsigned led = 0;
        double ms = 0;
        if (std::sscanf(line.c_str(), "led %x %lf", &led, &ms) == 2 &&
            (changes.empty() || changes.back().led != led)) {
            changes.push_back({led, ms});
        }
    }
    size_t from = changes.size();
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].led == 0xFF) {
            from = i + 2;  // after the all-lit frame and the immediate step
        }
    }
    std::vector<double> errors;
    for (size_t i = from; i < changes.size() && errors.size() < steps; ++i) {
        errors.push_back(std::abs(changes[i].ms - changes[i - 1].ms - interval));
    }
    return errors;
}

struct ParentOptions {
    size_t steps = 200;  // step periods measured at each interval
    bool brief = false;  // short runs and few steps, for trying the benchmark out
};

int RunParent(const ParentOptions& options, int argc, char** argv) {
    TApplication app(argc, argv);
    TApplication::setQuitOnLastWindowClosed(false);
    module_test::TempFolder folder;
    if (folder.Path().empty()) {
        Progress("cannot make a module folder");
        return 1;
    }
    ::setenv("LUMBUS_MODULE_DIR", folder.Path().c_str(), 1);  // for the children too
    d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    const auto span = [&](std::chrono::milliseconds full) {
        return options.brief ? full / 5 : full;
    };
    const auto ms = [](std::chrono::milliseconds d) { return QString::number(d.count()); };
    QJsonObject json;
    bool ok = true;
    const auto keep = [&](const std::string& prefix, const ChildResult& run,
                          const std::vector<std::string>& names) {
        ok = ok && run.ok;
        for (const std::string& name : names) {
            const auto found = run.figures.find(name);
            if (found != run.figures.end()) {
                json[QString::fromStdString(prefix + name)] = found->second;
            }
        }
    };

    // Start-up: a fresh process each time, the program's window and a bare Qt window in
    // turn, from the spawn to the window painted whole.
    const int startups = options.brief ? 2 : 7;
    Progress("start-up, " + std::to_string(startups) + " runs of each window");
    std::vector<double> program, bare, programKiB, bareKiB;
    for (int run = 0; run < startups; ++run) {
        for (const bool isBare : {true, false}) {
            const ChildResult child =
                RunChildProcess({QStringLiteral("--child"),
                                 isBare ? QStringLiteral("bare") : QStringLiteral("program")},
                                30s);
            ok = ok && child.ok;
            if (!child.ok || child.figures.count("shown_ns") == 0) {
                continue;
            }
            const double took = (child.figures.at("shown_ns") - Nanoseconds(child.started)) / 1e6;
            (isBare ? bare : program).push_back(took);
            // The bare window ends once painted; the program's is measured there too.
            const char* peak = isBare ? "hwm_kib" : "hwm_shown_kib";
            if (child.figures.count(peak) != 0) {
                (isBare ? bareKiB : programKiB).push_back(child.figures.at(peak));
            }
        }
    }
    json["startup_program_ms"] = Quantile(program, 0.5);
    json["startup_program_min_ms"] = Quantile(program, 0);
    json["startup_bare_ms"] = Quantile(bare, 0.5);
    json["startup_bare_min_ms"] = Quantile(bare, 0);
    json["startup_runs"] = static_cast<double>(program.size());
    json["memory_program_shown_kib"] = Quantile(programKiB, 0.5);
    json["memory_bare_kib"] = Quantile(bareKiB, 0.5);

    // Passes per second with a module that answers at once, in memory and through a
    // lumbus-module, taken in turns; the best run of each counts, as other work on the
    // machine only ever slows a run down. Then the same with every thread on one core:
    // threads placed on different cores wake each other across cores, which costs far more
    // than a switch on one core (on a virtual machine above all) and varies with where the
    // scheduler puts them; on one core the figures show what the program's own work costs.
    const auto cycle = span(2s);
    for (const bool oneCore : {false, true}) {
        const int runs = options.brief ? 1 : oneCore ? 3 : 5;
        Progress(std::string("whole cycle with a module that answers at once") +
                 (oneCore ? ", one core" : ""));
        CoreSet cores(oneCore);  // the module and the children take it on
        auto module = StartModule(folder.Path(), {"--latency-us", "0"});
        if (!module) {
            ok = false;
            continue;
        }
        double inMemory = 0;
        double virtual0 = 0;
        for (int run = 0; run < runs; ++run) {
            for (const bool scripted : {true, false}) {
                QStringList arguments = {"--child", "program", "--open", "--cycle-ms", ms(cycle)};
                if (scripted) {
                    arguments << QStringLiteral("--scripted");
                }
                const ChildResult child = RunChildProcess(arguments, cycle + 30s);
                ok = ok && child.ok;
                const auto found = child.figures.find("passes_per_s");
                if (found != child.figures.end()) {
                    double& best = scripted ? inMemory : virtual0;
                    best = std::max(best, found->second);
                }
            }
        }
        const QString where = oneCore ? QStringLiteral("_one_core") : QString();
        json["cycle_runs" + where] = runs;
        json["inmemory_passes_per_s" + where] = inMemory;
        json["virtual0_passes_per_s" + where] = virtual0;
    }

    // CPU, the UI thread's delay and peak memory: idle, then cycling with the default
    // module at the default interval (100 ms).
    Progress("CPU idle and cycling, posted-event delay, peak memory");
    if (auto module = StartModule(folder.Path(), {})) {
        keep("",
             RunChildProcess(
                 {"--child", "program", "--idle-cpu-ms", ms(span(5s)), "--idle-probe-ms",
                  ms(span(3s)), "--open", "--cpu-ms", ms(span(5s)), "--probe-ms", ms(span(5s))},
                 span(18s) + 30s),
             {"cpu_idle_pct", "cpu_cycling_pct", "cycling_passes_per_s", "delay_idle_median_ms",
              "delay_idle_p99_ms", "delay_idle_max_ms", "delay_idle_samples",
              "delay_cycling_median_ms", "delay_cycling_p99_ms", "delay_cycling_max_ms",
              "delay_cycling_samples", "hwm_kib"});
    } else {
        ok = false;
    }

    // Step timing, one interval after the other (in parallel they would disturb each other
    // on a small machine).
    const size_t steps = options.brief ? options.steps / 10 : options.steps;
    for (const int interval : {20, 100, 500}) {
        const auto length =
            std::chrono::milliseconds(interval) * static_cast<int>(steps + 3) + 500ms;
        Progress("step timing at " + std::to_string(interval) + " ms, " + std::to_string(steps) +
                 " steps (" + std::to_string(length.count() / 1000) + " s)");
        auto module = StartModule(folder.Path(), {});
        if (!module) {
            ok = false;
            continue;
        }
        const ChildResult run =
            RunChildProcess({"--child", "program", "--open", "--interval",
                             QString::number(interval), "--cycle-ms", ms(length)},
                            length + 30s);
        ok = ok && run.ok;
        const std::vector<double> errors = StepErrors(module->Lines(), interval, steps);
        const QString name = QStringLiteral("steps_%1_").arg(interval);
        json[name + "median_ms"] = Quantile(errors, 0.5);
        json[name + "p99_ms"] = Quantile(errors, 0.99);
        json[name + "max_ms"] = e2e_bench::Maximum(errors);
        json[name + "count"] = static_cast<double>(errors.size());
    }

    // The end: "終了" until the window is destroyed, with a module that has stopped
    // answering (the worker waits in its read) and with one that answers. Here, in this
    // process, where the module can be told to hang.
    Progress("end with a hung module");
    for (const bool hung : {true, false}) {
        std::vector<double> fromClick, fromHang;
        for (int run = 0; run < (options.brief ? 1 : 3); ++run) {
            auto module = StartModule(folder.Path(), {});
            WindowDriver window;
            Clock::time_point painted;
            if (!module || !window.ShowAndWaitPainted(&painted) || !window.OpenFirstModule() ||
                !window.WaitPasses(window.Passes() + 50)) {
                ok = false;
                continue;
            }
            // The worker sends a byte and waits for the answer right after its hand-off: no
            // hand-off for a while means it waits in a read that will time out.
            if (hung && (!module->Send("hang") || !window.WaitQuiet(20ms))) {
                ok = false;
                continue;
            }
            const Clock::time_point reading = window.LastPass();
            fromClick.push_back(Milliseconds(window.End()));
            fromHang.push_back(Milliseconds(Clock::now() - reading));
        }
        const QString name = hung ? QStringLiteral("end_hung_") : QStringLiteral("end_answering_");
        json[name + "ms"] = Quantile(fromClick, 0.5);
        json[name + "max_ms"] = e2e_bench::Maximum(fromClick);
        if (hung) {
            json[name + "from_read_ms"] = Quantile(fromHang, 0.5);
        }
    }
    json["steps_wanted"] = static_cast<double>(steps);
    json["complete"] = ok;

    std::printf("%s\n", QJsonDocument(json).toJson(QJsonDocument::Indented).constData());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    // The parent's options, then the child's, which the parent gives it.
    const QCommandLineOption steps(QStringLiteral("steps"), QStringLiteral("Steps per interval"),
                                   QStringLiteral("count"), QStringLiteral("200"));
    const QCommandLineOption brief(QStringLiteral("short"), QStringLiteral("Short runs"));
    const QCommandLineOption child(QStringLiteral("child"), QStringLiteral("program or bare"),
                                   QStringLiteral("window"));
    const QCommandLineOption scripted(QStringLiteral("scripted"),
                                      QStringLiteral("In-memory module"));
    const QCommandLineOption open(QStringLiteral("open"), QStringLiteral("Open the first module"));
    const QCommandLineOption interval(QStringLiteral("interval"), QStringLiteral("Speed"),
                                      QStringLiteral("ms"), QStringLiteral("0"));
    const QStringList durations = {QStringLiteral("idle-cpu-ms"), QStringLiteral("idle-probe-ms"),
                                   QStringLiteral("cycle-ms"), QStringLiteral("cpu-ms"),
                                   QStringLiteral("probe-ms")};
    parser.addOptions({steps, brief, child, scripted, open, interval});
    for (const QString& name : durations) {
        parser.addOption({name, name, QStringLiteral("ms"), QStringLiteral("0")});
    }
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "e2e_bench: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (!parser.isSet(child)) {
        ParentOptions options;
        options.steps = static_cast<size_t>(std::max(1, parser.value(steps).toInt()));
        options.brief = parser.isSet(brief);
        return RunParent(options, argc, argv);
    }
    const auto ms = [&](int i) {
        return std::chrono::milliseconds(parser.value(durations[i]).toLongLong());
    };
    int status = 0;
    if (parser.value(child) == QStringLiteral("bare")) {
        status = RunBareWindow(argc, argv);
    } else {
        const ChildOptions options{.scripted = parser.isSet(scripted),
                                   .open = parser.isSet(open),
                                   .interval = parser.value(interval).toInt(),
                                   .idleCpu = ms(0),
                                   .idleProbe = ms(1),
                                   .cycle = ms(2),
                                   .cyclingCpu = ms(3),
                                   .cyclingProbe = ms(4)};
        status = RunProgramWindow(options, argc, argv);
    }
    std::fflush(stdout);
    return status;
}
