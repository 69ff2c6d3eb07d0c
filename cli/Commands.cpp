#include "Commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "ModuleChoice.h"
#include "ModuleWatch.h"
#include "Output.h"
#include "Session.h"

namespace lumbus_cli {

namespace {

using namespace std::chrono_literals;

// How often run looks whether the cycle stopped after a failed exchange and starts it
// again, as the window's timer does; watch waits as long before it tries again.
constexpr std::chrono::milliseconds kRestartPeriod = 50ms;

// Opens the module that the command line names: its name for messages, or nothing once
// the cause has been said.
std::optional<std::string> Open(TLumitf& itf, const Invocation& invocation) {
    std::string error;
    std::optional<std::string> name = OpenModule(itf, invocation.serial, &error);
    if (!name) {
        PrintMessage(error);
    }
    return name;
}

}  // namespace

int ListCommand() {
    TLumitf itf;
    const std::optional<std::string> failed = ListModules(itf);
    for (int32_t pos = 0; const TCtlInfo* ctl = itf.GetCtl(pos); ++pos) {
        PrintRecord(std::to_string(ctl->Index) + "\t" + std::string(FieldText(ctl->SerialNumber)) +
                    "\t" + std::string(FieldText(ctl->Description)));
    }
    if (failed) {
        PrintMessage(*failed);
        return kExitFailure;
    }
    // The chips were listed, but the virtual modules could not be looked for.
    if (const std::optional<std::string> problem = FolderProblem()) {
        PrintMessage(*problem);
        return kExitFailure;
    }
    return kExitOk;
}

int SetCommand(const Invocation& invocation) {
    TLumitf itf;
    const std::optional<std::string> name = Open(itf, invocation);
    if (!name) {
        return kExitFailure;
    }
    const uint8_t led = invocation.led;
    uint8_t in = 0;
    if (!itf.SndRcv(&led, &in, 1)) {
        PrintMessage(ExchangeFailureWords(*name, itf.GetErr()));
        return kExitFailure;
    }
    PrintRecord(Hex(in));
    return itf.Close() ? kExitOk : kExitFailure;
}

int WatchCommand(const Invocation& invocation, EndingSignals& ending, int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    TLumitf itf;
    // The exchanges are made here, between them the session closes a module gone and, with
    // --follow, opens it again when it comes back; the watch's notices are taken while
    // this waits after a failed exchange.
    TSession session(&itf, nullptr);
    TModuleWatch watch;
    QObject::connect(&watch, &TModuleWatch::Changed, &session, &TSession::ModulesChanged);
    const bool watching = watch.Start();
    const bool listOnFailure = !watch.WatchesFolder() || !watch.WatchesUsb();

    const std::optional<std::string> name = Open(itf, invocation);
    if (!name) {
        return kExitFailure;
    }
    session.Adopt();
    const bool follow = invocation.follow && !session.Followed().isEmpty();
    if (invocation.follow && !follow) {
        PrintMessage("the module " + *name + " has no serial number to follow it by");
        itf.Close();
        return kExitFailure;
    }
    if (follow && !watching) {
        PrintMessage("cannot follow the module: " + watch.Problems().trimmed().toStdString());
        itf.Close();
        return kExitFailure;
    }
    bool back = false;
    QObject::connect(&session, &TSession::Reopened, &app, [&back] { back = true; });
    // Runs the event loop until `done` or a signal, or for `limit` when it is not zero.
    QEventLoop loop;
    bool ended = false;
    ending.Watch([&loop, &ended] {
        ended = true;
        loop.quit();
    });
    QObject::connect(&session, &TSession::Lost, &loop, &QEventLoop::quit);
    QObject::connect(&session, &TSession::Reopened, &loop, &QEventLoop::quit);
    const auto wait = [&loop](std::chrono::milliseconds limit) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        if (limit.count() > 0) {
            timer.start(limit);
        }
        loop.exec();
    };

    const auto start = std::chrono::steady_clock::now();
    std::optional<uint8_t> shown;
    uint8_t switches = 0xFF;  // none held until the module says otherwise
    // Every pass waits in the exchange for the module's answer; a signal is seen between
    // two exchanges.
    while ((QCoreApplication::processEvents(), !ended)) {
        if (back) {
            back = false;
            switches = 0xFF;  // a new attachment: nothing held yet
            PrintMessage("the module " + *name + " is back");
        }
        if (itf.GetHandle() != nullptr) {
            const auto led = static_cast<uint8_t>(~switches);  // the held switches light
            uint8_t in = 0;
            if (itf.SndRcv(&led, &in, 1)) {
                switches = in;
                if (shown != in) {
                    shown = in;
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    PrintRecord(std::to_string(ms.count()) + "\t" + Hex(in));
                }
                continue;
            }
            if (listOnFailure) {
                session.Check();
            }
            // Not answering, or gone: the notices that came are taken while this waits
            // before it tries again (a signal ends the wait).
            if (itf.GetHandle() != nullptr) {
                wait(kRestartPeriod);
            }
        }
        if (itf.GetHandle() != nullptr || ended) {
            continue;
        }
        if (!follow || !session.Waiting()) {
            PrintMessage("the module " + *name + " has gone");
            return kExitFailure;
        }
        PrintMessage("the module " + *name + " has gone; waiting for it to come back");
        while (itf.GetHandle() == nullptr && !ended) {
            wait(std::chrono::milliseconds{0});
        }
    }
    return itf.Close() ? kExitOk : kExitFailure;
}

int RunCommand(const Invocation& invocation, EndingSignals& ending, int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    TLumitf itf;
    TLumtrd trd(true);
    Lumitf = &itf;
    // The display hand-off: on this thread, while the worker waits.
    std::optional<uint8_t> shown;
    trd.onDisplay = [&trd, &shown] {
        if (shown != trd.LedDisp) {
            shown = trd.LedDisp;
            PrintRecord(Hex(trd.LedDisp) + "\t" + LedPicture(trd.LedDisp));
        }
    };
    itf.onHandleChanged = [&trd] { trd.HandleChanged(); };
    trd.SetInterval(invocation.speed);
    trd.Resume();

    // The session's policy, as in the window: a stopped cycle starts again while the module
    // stays; a module gone is closed (noticed at the tick that finds the cycle stopped, or
    // by the watch); with --follow, a module of its serial that comes back is opened.
    TSession session(&itf, &trd);
    TModuleWatch watch;
    QObject::connect(&watch, &TModuleWatch::Changed, &session, &TSession::ModulesChanged);
    // Without a whole watch, the tick that finds the cycle stopped lists, to see whether
    // the module has gone.
    const bool watching = watch.Start();
    session.checkGoneOnStop = !watch.WatchesFolder() || !watch.WatchesUsb();

    int status = kExitOk;
    const std::optional<std::string> name = Open(itf, invocation);
    session.Adopt();
    const bool follow = invocation.follow && !session.Followed().isEmpty();
    if (name && invocation.follow && !follow) {
        PrintMessage("the module " + *name + " has no serial number to follow it by");
        status = kExitFailure;
    } else if (name && follow && !watching) {
        PrintMessage("cannot follow the module: " + watch.Problems().trimmed().toStdString());
        status = kExitFailure;
    } else if (name) {
        PrintMessage(*name + ": a step every " + std::to_string(invocation.speed) +
                     " ms; Ctrl+C ends");
        trd.Start();
        QTimer restart;
        restart.setInterval(kRestartPeriod);
        QObject::connect(&restart, &QTimer::timeout, &session, &TSession::Tick);
        QObject::connect(&session, &TSession::Lost, &app, [&](const QString& followed) {
            if (follow && !followed.isEmpty()) {
                PrintMessage("the module " + *name + " has gone; waiting for it to come back");
                return;
            }
            PrintMessage("the module " + *name + " has gone");
            status = kExitFailure;
            restart.stop();
            QCoreApplication::quit();
        });
        QObject::connect(&session, &TSession::Reopened, &app,
                         [&name] { PrintMessage("the module " + *name + " is back"); });
        ending.Watch([] { QCoreApplication::quit(); });
        restart.start();
        QCoreApplication::exec();
    } else {
        status = kExitFailure;
    }

    // The worker ends first (this thread serves its last hand-off meanwhile), then the
    // module is closed.
    itf.onHandleChanged = nullptr;
    trd.Terminate();
    trd.WaitFor();
    if (!itf.Close()) {
        status = kExitFailure;
    }
    Lumitf = nullptr;
    return status;
}

int MonitorCommand(EndingSignals& ending, int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    TModuleWatch watch;
    if (!watch.Start()) {
        PrintMessage("cannot watch for modules: " + watch.Problems().trimmed().toStdString());
        return kExitFailure;
    }
    if (!watch.Problems().isEmpty()) {
        PrintMessage(watch.Problems().trimmed().toStdString());  // half of it works
    }
    // Each listing against the one before, as (serial number, description) pairs: a module
    // is told once as it comes and once as it goes.
    TLumitf itf;
    std::multiset<std::pair<std::string, std::string>> before;
    const auto list = [&itf, &before] {
        if (const std::optional<std::string> failed = ListModules(itf)) {
            PrintMessage(*failed);
        }
        std::multiset<std::pair<std::string, std::string>> now;
        for (int32_t pos = 0; const TCtlInfo* ctl = itf.GetCtl(pos); ++pos) {
            now.emplace(FieldText(ctl->SerialNumber), FieldText(ctl->Description));
        }
        std::vector<std::pair<std::string, std::string>> gone;
        std::vector<std::pair<std::string, std::string>> come;
        std::set_difference(before.begin(), before.end(), now.begin(), now.end(),
                            std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                            std::back_inserter(come));
        for (const auto& [serial, description] : gone) {
            PrintRecord("detached\t" + serial);
        }
        for (const auto& [serial, description] : come) {
            PrintRecord("attached\t" + serial + "\t" + description);
        }
        before = std::move(now);
    };
    QObject::connect(&watch, &TModuleWatch::Changed, &app, list);
    list();
    ending.Watch([] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    return kExitOk;
}

int Main(int& argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const Parsed parsed = ParseArguments(words);
    switch (parsed.kind) {
        case Parsed::Kind::Help:
            std::fputs(UsageText().c_str(), stdout);
            return kExitOk;
        case Parsed::Kind::Version:
            std::fputs(VersionText().c_str(), stdout);
            return kExitOk;
        case Parsed::Kind::Usage:
            PrintMessage(parsed.error);
            std::fputs(ShortUsageText().c_str(), stderr);
            return kExitUsage;
        case Parsed::Kind::Command:
            break;
    }
    const Invocation& invocation = parsed.invocation;
    switch (invocation.command) {
        case Command::List:
            return ListCommand();
        case Command::Set:
            return SetCommand(invocation);
        case Command::Watch:
        case Command::Run:
        case Command::Monitor:
            break;
    }
    // Before any thread starts, so that every thread has both signals blocked.
    EndingSignals ending("lumbus");
    if (invocation.command == Command::Monitor) {
        return MonitorCommand(ending, argc, argv);
    }
    return invocation.command == Command::Watch ? WatchCommand(invocation, ending, argc, argv)
                                                : RunCommand(invocation, ending, argc, argv);
}

}  // namespace lumbus_cli
