#include "Commands.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "EndingSignals.h"
#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "ModuleChoice.h"
#include "Output.h"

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

// An exchange failed: the module has gone, or it still answers nothing. Says so when it
// has gone.
bool Gone(TLumitf& itf, const std::string& name) {
    if (StillAttached(itf)) {
        return false;
    }
    PrintMessage("the module " + name + " has gone");
    return true;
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

int WatchCommand(const Invocation& invocation, const EndingSignals& ending) {
    TLumitf itf;
    const std::optional<std::string> name = Open(itf, invocation);
    if (!name) {
        return kExitFailure;
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<uint8_t> shown;
    uint8_t switches = 0xFF;  // none held until the module says otherwise
    // Every pass waits in the exchange for the module's answer; a signal is seen between
    // two exchanges.
    while (!ending.Came()) {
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
        if (Gone(itf, *name)) {
            itf.Close();
            return kExitFailure;
        }
        // Still attached but not answering: try again after a pause, which a signal ends.
        (void)ending.Came(kRestartPeriod);
    }
    return itf.Close() ? kExitOk : kExitFailure;
}

int RunCommand(const Invocation& invocation, const EndingSignals& ending, int& argc, char** argv) {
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

    int status = kExitOk;
    const std::optional<std::string> name = Open(itf, invocation);
    if (name) {
        PrintMessage(*name + ": a step every " + std::to_string(invocation.speed) +
                     " ms; Ctrl+C ends");
        trd.Start();
        // A failed exchange stops the cycle; while the module is attached, the timer
        // starts it again (from the all-lit frame). A module that has gone ends the run.
        QTimer restart;
        restart.setInterval(kRestartPeriod);
        QObject::connect(&restart, &QTimer::timeout, &app, [&] {
            if (trd.IsRunning()) {
                return;
            }
            if (Gone(itf, *name)) {
                status = kExitFailure;
                restart.stop();
                QCoreApplication::quit();
                return;
            }
            trd.Start();
        });
        QSocketNotifier signalled(ending.Fd(), QSocketNotifier::Read);
        QObject::connect(&signalled, &QSocketNotifier::activated, &app, [&signalled] {
            signalled.setEnabled(false);
            QCoreApplication::quit();
        });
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
            break;
    }
    // Before any thread starts, so that every thread has both signals blocked.
    const EndingSignals ending;
    if (!ending.Valid()) {
        PrintMessage(std::string("cannot watch for signals: ") + std::strerror(errno));
        return kExitFailure;
    }
    return invocation.command == Command::Watch ? WatchCommand(invocation, ending)
                                                : RunCommand(invocation, ending, argc, argv);
}

}  // namespace lumbus_cli
