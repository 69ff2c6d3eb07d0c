// The window against modules that go away, come back, die and hang while it cycles: it
// neither crashes nor hangs; a module that goes (unplugged or killed) is closed and, when
// it or one of its serial comes back, opened again with the cycle from its start; the
// timer keeps starting the cycle again while a module that fails its exchanges stays. A module that
// is stopped freezes neither a scan nor an open. How often: LUMBUS_E2E_PLUG_CYCLES (20)
// unplug-and-plug rounds and LUMBUS_E2E_KILLS (3) killed modules; scripts/soak sets more.
#include <signal.h>

#include <QTest>
#include <chrono>
#include <string>

#include "Main_Form.h"
#include "Session.h"
#include "deadline.h"
#include "list_clicks.h"
#include "module_rig.h"
#include "panels.h"
#include "soak_settings.h"
#include "stopped_module.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::FrameText;
using test_support::kLimitMs;
using test_support::LedRuns;
using test_support::ModuleRig;
using test_support::NextEvent;
using test_support::Panels;
using test_support::Shown;

// The window's end with a hung module is bounded by the driver's read time-out; this limit
// only keeps a hang from stalling the suite.
constexpr std::chrono::seconds kEndLimit{30};

// Waits for `times` failed exchanges, each one recorded after the test cleared the record.
// With the module gone, every failure after the first is a cycle that the timer started
// again.
bool ExchangesFailAgain(int times) {
    for (int i = 0; i < times; ++i) {
        Lumitf->SetErr(nullptr, FT_OK);
        const bool failed = QTest::qWaitFor(
            [] {
                const TLumitf::ErrRecord err = Lumitf->GetErr();
                return err.ErrFunc == "TLumitf::SndRcv()" && err.ErrCode == FT_IO_ERROR;
            },
            kLimitMs);
        if (!failed) {
            return false;
        }
    }
    return true;
}

// Scans, then double-clicks the row of `serial`: true once the module reports the open.
bool OpenByDoubleClick(ModuleRig& rig, ModuleProcess& module, const QString& serial) {
    TListView* list = rig.UsbPage();
    QTest::mouseClick(rig.Form().UsbScanBtn, Qt::LeftButton);
    const int row = test_support::RowOfSerial(list, serial);
    if (row < 0) {
        const TLumitf::ErrRecord err = Lumitf->GetErr();
        qWarning("%s is not listed (the last failure: %s, status %u)", qPrintable(serial),
                 err.ErrFunc.c_str(), err.ErrCode);
        return false;
    }
    test_support::DoubleClickRow(list, row);
    return NextEvent(module, "open").has_value();
}

// The cycle runs from its start on the module: the all-pressed frame, then mode 0 from
// 0xFF; and the panels follow it (a pattern frame, no switch pressed).
bool CyclesFromItsStart(ModuleProcess& module, const Panels& panels) {
    LedRuns leds(module);
    return leds.BeginWith({0xFF, 0xFE, 0xFC}) &&
           QTest::qWaitFor([&] { return Shown(panels).endsWith(QLatin1String("/00")); }, kLimitMs);
}

QByteArray Round(const char* what, int round) {
    return QByteArray(what) + ' ' + QByteArray::number(round);
}

}  // namespace

class RobustnessE2eTest : public QObject {
    Q_OBJECT

private slots:
    void unplugAndPlugWhileCycling();
    void moduleKilledWhileCycling();
    void exitWithAHungModuleEnds();
    void stoppedModuleFreezesNeitherScanNorOpen();
};

void RobustnessE2eTest::unplugAndPlugWhileCycling() {
    const int rounds = e2e::Setting("LUMBUS_E2E_PLUG_CYCLES", 20);
    const QString serial = QStringLiteral("E2E-PLUG");
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* module = rig.AddModule(serial.toStdString());
    QVERIFY(module);
    const Panels panels(rig.Form());
    QVERIFY(OpenByDoubleClick(rig, *module, serial));

    for (int round = 0; round < rounds; ++round) {
        QVERIFY2(CyclesFromItsStart(*module, panels), Round("cycling, round", round));

        // Unplugged, the module is closed once the window's watch has seen it go, and the
        // window waits for it.
        QVERIFY(module->Send("unplug"));
        QVERIFY(NextEvent(*module, "detached"));
        QVERIFY2(QTest::qWaitFor([] { return Lumitf->GetHandle() == nullptr; }, kLimitMs),
                 Round("closed after the unplug, round", round));
        QVERIFY(rig.Form().Session()->Waiting());
        // Plugged in again, it is a new attachment, which the window opens by itself.
        QVERIFY(module->Send("plug"));
        QVERIFY(NextEvent(*module, "attached"));
        QVERIFY2(NextEvent(*module, "open"), Round("opened again, round", round));
        QVERIFY(Lumitf->GetHandle() != nullptr);
    }
    QVERIFY(CyclesFromItsStart(*module, panels));
    QCOMPARE(rig.StopModules(), QString());
}

void RobustnessE2eTest::moduleKilledWhileCycling() {
    const int kills = e2e::Setting("LUMBUS_E2E_KILLS", 3);
    const QString serial = QStringLiteral("E2E-KILL");
    ModuleRig rig;
    QVERIFY(rig.Ready());
    const Panels panels(rig.Form());

    ModuleProcess* module = rig.AddModule(serial.toStdString());
    QVERIFY(module);
    QVERIFY(OpenByDoubleClick(rig, *module, serial));
    for (int kill = 0; kill < kills; ++kill) {
        QVERIFY2(CyclesFromItsStart(*module, panels), Round("cycling, kill", kill));
        module->Signal(SIGKILL);
        QCOMPARE(module->WaitExit().value_or(0), -SIGKILL);
        // Its socket stays behind, but the kernel closes its lock file: the window's watch
        // sees it go, and the session closes it and waits for its serial.
        QVERIFY2(QTest::qWaitFor([] { return Lumitf->GetHandle() == nullptr; }, kLimitMs),
                 Round("closed after the kill", kill));
        QVERIFY(rig.Form().Session()->Waiting());
        // A new module of the same serial, in the place of the one killed, is opened by
        // itself.
        module = rig.AddModule(serial.toStdString());
        QVERIFY2(module, Round("module start, kill", kill));
        QVERIFY2(NextEvent(*module, "open"), Round("opened again, kill", kill));
    }
    QVERIFY(CyclesFromItsStart(*module, panels));
    QCOMPARE(rig.StopModules(), QString());
}

void RobustnessE2eTest::exitWithAHungModuleEnds() {
    const QString serial = QStringLiteral("E2E-HANG");
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* module = rig.AddModule(serial.toStdString());
    QVERIFY(module);
    TMainForm& form = rig.Form();
    QVERIFY(OpenByDoubleClick(rig, *module, serial));
    QVERIFY(CyclesFromItsStart(*module, Panels(form)));

    QVERIFY(module->Send("hang"));
    QVERIFY(ExchangesFailAgain(1));  // a read that timed out
    // The module has the LED byte of a later exchange: the worker waits for its answer.
    while (module->Next("led ", std::chrono::milliseconds{0})) {
    }
    QVERIFY(NextEvent(*module, "led "));

    QTest::mouseClick(form.ExitBtn, Qt::LeftButton);
    QVERIFY(!form.isVisible());
    {
        test_support::Deadline deadline("the window's end with a hung module", kEndLimit);
        rig.DestroyForm();  // as the program's exit does: the destroy handler runs
    }
    QCOMPARE(Lumitf, nullptr);
    QVERIFY(NextEvent(*module, "close"));
    QCOMPARE(rig.StopModules(), QString());
}

// A module stopped with SIGSTOP stays in the folder but never answers. A double-click on
// the row it had before it stopped opens nothing, a scan lists the module beside it that
// answers, and that one opens and cycles; both end (the watchdogs only keep a wait without
// end from stalling the suite). Going on, the stopped module is listed and opens again.
void RobustnessE2eTest::stoppedModuleFreezesNeitherScanNorOpen() {
    const QString answering = QStringLiteral("E2E-GOES");
    const QString stopped = QStringLiteral("E2E-STOP");
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* goes = rig.AddModule(answering.toStdString());
    ModuleProcess* stops = rig.AddModule(stopped.toStdString());
    QVERIFY(goes && stops);
    TListView* list = rig.UsbPage();  // its first showing scans
    const int row = test_support::RowOfSerial(list, stopped);
    QVERIFY(row >= 0);
    {
        const test_support::StoppedModule stop(*stops);
        QVERIFY(stop.Stopped());
        {
            test_support::Deadline deadline("a double-click on a stopped module's row", kEndLimit);
            test_support::DoubleClickRow(list, row);
        }
        QCOMPARE(rig.Form().SelUsbSerNo->text(), stopped);
        QCOMPARE(Lumitf->GetHandle(), nullptr);
        QCOMPARE(Lumitf->GetErr().ErrFunc, std::string("TLumitf::Open()"));
        {
            test_support::Deadline deadline("a scan beside a stopped module", kEndLimit);
            QTest::mouseClick(rig.Form().UsbScanBtn, Qt::LeftButton);
        }
        QCOMPARE(list->rowCount(), 1 + 5);
        QCOMPARE(test_support::RowOfSerial(list, stopped), -1);
        QVERIFY(OpenByDoubleClick(rig, *goes, answering));
        QVERIFY(CyclesFromItsStart(*goes, Panels(rig.Form())));
    }
    QVERIFY(OpenByDoubleClick(rig, *stops, stopped));
    QVERIFY(NextEvent(*stops, "led "));  // the cycle goes on with it
    QCOMPARE(rig.StopModules(), QString());
}

QTEST_MAIN(RobustnessE2eTest)
#include "robustness_e2e_test.moc"
