#include "Commands.h"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Doctor.h"
#include "Lumbus_itf.h"
#include "Lumbus_trd.h"
#include "ModuleChoice.h"
#include "ModuleWatch.h"
#include "Output.h"
#include "Session.h"

namespace lumbus_cli {

namespace {

// Opens the module that the command line names, as the session's choice: its name for
// messages, or nothing once the cause has been said.
std::optional<std::string> Open(TSession& session, TLumitf& itf, const Invocation& invocation) {
    std::string error;
    std::optional<std::string> name = OpenModule(session, itf, invocation.serial, &error);
    if (!name) {
        PrintMessage(error);
    }
    return name;
}

// The options of watch's and run's session: a stopped cycle lists first when no notice may
// tell that the module has gone, and --follow waits for it.
TSession::Options CycleOptions(const Invocation& invocation) {
    return {.follow = invocation.follow, .stopListing = TSession::StopListing::WhenUnwatched};
}

// The speed run takes, and the number given when it was beyond the range.
std::string SpeedWords(const Invocation& invocation) {
    std::string words = std::to_string(invocation.speed) + " ms";
    if (invocation.speedBeyond < 0) {
        words += " (--speed " + invocation.speedText + " is below " + std::to_string(kSpeedMin) +
                 ", the shortest)";
    } else if (invocation.speedBeyond > 0) {
        words += " (--speed " + invocation.speedText + " is above " + std::to_string(kSpeedMax) +
                 ", the longest)";
    }
    return words;
}

// Begins the session's cycle with the module that the command line names: its name for
// messages, or nothing once the cause has been said (nothing is left open then).
std::optional<std::string> Begin(TSession& session, TLumitf& itf, const Invocation& invocation) {
    // Watched before the open, so that no going after it is missed.
    session.Begin();
    std::optional<std::string> name = Open(session, itf, invocation);
    if (!name) {
        return std::nullopt;
    }
    if (const std::optional<std::string> problem = session.FollowProblem(*name)) {
        PrintMessage(*problem);
        session.End();
        return std::nullopt;
    }
    return name;
}

// Runs the cycle until a signal, or until the module `name` has gone for good; says when
// it goes and comes back. Ends the session; the exit status.
int RunCycle(TSession& session, const std::string& name, EndingSignals& ending) {
    int status = kExitOk;
    QObject::connect(&session, &TSession::Lost, [&status, &name](const QString& followed) {
        if (!followed.isEmpty()) {
            PrintMessage("the module " + name + " has gone; waiting for it to come back");
            return;
        }
        PrintMessage("the module " + name + " has gone");
        status = kExitFailure;
        QCoreApplication::quit();
    });
    QObject::connect(&session, &TSession::Reopened,
                     [&name] { PrintMessage("the module " + name + " is back"); });
    ending.Watch([] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    return session.End() ? status : kExitFailure;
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
    if (itf.GetCtl(0) == nullptr) {
        PrintMessage(NothingListedWords());
    }
    return kExitOk;
}

int SetCommand(const Invocation& invocation) {
    TLumitf itf;
    TSession session(&itf, nullptr);  // one exchange: no cycle, no watch
    const std::optional<std::string> name = Open(session, itf, invocation);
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
    return session.End() ? kExitOk : kExitFailure;
}

int WatchCommand(const Invocation& invocation, EndingSignals& ending) {
    TLumitf itf;
    // The exchanges are made here, one a pass of the session's cycle: the held switches
    // light, and each change of the switch byte is printed.
    TSession session(&itf, nullptr, CycleOptions(invocation));
    const auto start = std::chrono::steady_clock::now();
    std::optional<uint8_t> shown;
    uint8_t switches = 0xFF;  // none held until the module says otherwise
    session.SetPass([&itf, &start, &shown, &switches] {
        const auto led = static_cast<uint8_t>(~switches);
        uint8_t in = 0;
        if (!itf.SndRcv(&led, &in, 1)) {
            return false;
        }
        switches = in;
        if (shown != in) {
            shown = in;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            PrintRecord(std::to_string(ms.count()) + "\t" + Hex(in));
        }
        return true;
    });
    // A new attachment: nothing held yet.
    QObject::connect(&session, &TSession::Reopened, [&switches] { switches = 0xFF; });
    const std::optional<std::string> name = Begin(session, itf, invocation);
    return name ? RunCycle(session, *name, ending) : kExitFailure;
}

int RunCommand(const Invocation& invocation, EndingSignals& ending) {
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
    trd.SetInterval(invocation.speed);
    trd.Resume();
    // The window's cycle: the session ends the worker before the module closes.
    TSession session(&itf, &trd, CycleOptions(invocation));
    const std::optional<std::string> name = Begin(session, itf, invocation);
    int status = kExitFailure;
    if (name) {
        PrintMessage(*name + ": a step every " + SpeedWords(invocation) + "; Ctrl+C ends");
        status = RunCycle(session, *name, ending);
    }
    session.End();
    Lumitf = nullptr;
    return status;
}

int DoctorCommand(const Invocation& invocation) {
    const Diagnosis diagnosis = Diagnose();
    std::fputs((invocation.json ? DoctorJson(diagnosis) : DoctorText(diagnosis)).c_str(), stdout);
    return diagnosis.usable ? kExitOk : kExitFailure;
}

int MonitorCommand(EndingSignals& ending) {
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
    QObject::connect(&watch, &TModuleWatch::Changed, QCoreApplication::instance(), list);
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
    ApplyToLibrary(invocation);
    if (!invocation.command->eventLoop) {
        return invocation.command->run(invocation, nullptr);
    }
    // Before any thread starts, so that every thread has both signals blocked.
    EndingSignals ending("lumbus");
    QCoreApplication app(argc, argv);
    return invocation.command->run(invocation, &ending);
}

}  // namespace lumbus_cli
