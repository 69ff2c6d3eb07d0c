// The whole road, end to end: the main window in this process, offscreen, with real
// lumbus-module programs (headless) in a module folder of each test's own: the module
// list, opening by double-click, the cycle seen on the module and in the panels, "Speed
// Set", and a module unplugged while it cycles.
#include <sys/stat.h>

#include <QTest>
#include <string>
#include <vector>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "list_clicks.h"
#include "module_rig.h"
#include "panels.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::DoubleClickRow;
using test_support::FrameText;
using test_support::kLimitMs;
using test_support::LedRuns;
using test_support::ModuleRig;
using test_support::NextEvent;
using test_support::Panels;
using test_support::RowTexts;
using test_support::Shown;

// What the driver reports for a lumbus-module's handle.
constexpr uint32_t kModuleType = 5;
constexpr uint32_t kModuleId = 0x04036001;

bool HasEvent(const ModuleProcess& module, std::string_view prefix) {
    for (const std::string& line : module.Lines()) {
        if (line.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

ModuleProcess* AddModule(ModuleRig& rig, const std::string& serial,
                         const std::string& description) {
    return rig.AddModule(serial, {"--description", description});
}

// One module, opened by a double-click on its row; null when it does not report the open.
ModuleProcess* OpenOne(ModuleRig& rig) {
    ModuleProcess* module = rig.Ready() ? AddModule(rig, "E2E-1", "Lumbus E2E") : nullptr;
    if (module == nullptr) {
        return nullptr;
    }
    DoubleClickRow(rig.UsbPage(), 0);
    return NextEvent(*module, "open") ? module : nullptr;
}

QStringList Chosen(const TMainForm& form) {
    return {form.SelUsbIdx->text(), form.SelUsbDesc->text(), form.SelUsbSerNo->text(),
            form.StatusPanel2->text()};
}

const QStringList kBlankRow = {"", "", "", ""};

}  // namespace

class WindowE2eTest : public QObject {
    Q_OBJECT

private slots:
    void listsTheModules_data();
    void listsTheModules();
    void opensByDoubleClick();
    void saysWhyNoVirtualModuleIsListed();
    void panelsMirrorTheSwitches();
    void speedSetWithNoModuleOpen();
    void speedSetWhileMode3Runs();
    void panelsKeepTheLastFrameWhenUnplugged();
};

void WindowE2eTest::listsTheModules_data() {
    QTest::addColumn<int>("modules");

    QTest::newRow("no module") << 0;
    QTest::newRow("two modules") << 2;
}

void WindowE2eTest::listsTheModules() {
    QFETCH(int, modules);

    ModuleRig rig;
    QVERIFY(rig.Ready());
    const QStringList serials = {"E2E-A", "E2E-B"};
    for (int m = 0; m < modules; ++m) {
        QVERIFY(AddModule(rig, serials[m].toStdString(), "Lumbus " + std::to_string(m)));
    }
    TListView* list = rig.UsbPage();

    QCOMPARE(list->rowCount(), modules + 5);
    for (int m = 0; m < modules; ++m) {
        QCOMPARE(RowTexts(list, m), QStringList({"", QString::number(m),
                                                 QStringLiteral("Lumbus %1").arg(m), serials[m]}));
        QVERIFY(list->RowData(m).value<void*>() != nullptr);
    }
    for (int row = modules; row < modules + 5; ++row) {
        QCOMPARE(RowTexts(list, row), kBlankRow);
        QVERIFY(!list->RowData(row).isValid());
    }
    // Shown again, the page does not scan again; the button does.
    QVERIFY(AddModule(rig, "E2E-C", "Lumbus C"));
    rig.Form().PageControl->setCurrentWidget(rig.Form().StatusTab);
    rig.UsbPage();
    QCOMPARE(list->rowCount(), modules + 5);
    QTest::mouseClick(rig.Form().UsbScanBtn, Qt::LeftButton);
    QCOMPARE(list->rowCount(), modules + 1 + 5);
    QCOMPARE(list->item(modules, 3)->text(), QStringLiteral("E2E-C"));
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

// A module folder that others may write to is refused: no virtual module is listed, and the
// status bar's first panel says so, its tool tip why. Once the folder is private again, a
// scan lists the module and the panel is empty again.
void WindowE2eTest::saysWhyNoVirtualModuleIsListed() {
    ModuleRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(AddModule(rig, "E2E-F", "Lumbus Folder"));
    const QByteArray folder = qgetenv("LUMBUS_MODULE_DIR");
    QCOMPARE(::chmod(folder.constData(), 0777), 0);
    TListView* list = rig.UsbPage();
    TMainForm& form = rig.Form();
    QCOMPARE(list->rowCount(), 5);
    QCOMPARE(form.StatusPanel0->text(), QString::fromUtf8("仮想モジュールなし"));
    QVERIFY2(form.StatusPanel0->toolTip().contains(QString::fromUtf8(folder)),
             qPrintable(form.StatusPanel0->toolTip()));
    QCOMPARE(form.StatusPanel0->accessibleDescription(), form.StatusPanel0->toolTip());

    QCOMPARE(::chmod(folder.constData(), 0700), 0);
    QTest::mouseClick(form.UsbScanBtn, Qt::LeftButton);
    QCOMPARE(list->rowCount(), 1 + 5);
    QCOMPARE(list->item(0, 3)->text(), QStringLiteral("E2E-F"));
    QCOMPARE(form.StatusPanel0->text(), QString());
    QCOMPARE(form.StatusPanel0->toolTip(), QString());
    QCOMPARE(rig.StopModules(), QString());
}

void WindowE2eTest::opensByDoubleClick() {
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* module = AddModule(rig, "E2E-1", "Lumbus E2E");
    ModuleProcess* other = AddModule(rig, "E2E-2", "Lumbus Other");
    QVERIFY(module && other);
    TListView* list = rig.UsbPage();
    TMainForm& form = rig.Form();
    const QStringList chosen = {"0", "Lumbus E2E", "E2E-1", "Lumbus E2E"};

    DoubleClickRow(list, 0);
    QCOMPARE(Chosen(form), chosen);
    QCOMPARE(list->item(0, 0)->text(), QStringLiteral("*"));
    QVERIFY(NextEvent(*module, "open"));
    // The timer starts the cycle: the all-pressed frame first, then mode 0 from 0xFF.
    QTRY_VERIFY_WITH_TIMEOUT(form.Worker()->IsRunning(), kLimitMs);
    LedRuns leds(*module);
    QVERIFY(leds.BeginWith({0xFF, 0xFE, 0xFC, 0xF8}));

    // A scan lists the open module starred, read from its handle; nothing else changes.
    QTest::mouseClick(form.UsbScanBtn, Qt::LeftButton);
    QCOMPARE(RowTexts(list, 0), QStringList({"*", "0", "Lumbus E2E", "E2E-1"}));
    const TCtlInfo* record = Lumitf->GetCtl(0);
    QVERIFY(record != nullptr && record->Opened);
    QCOMPARE(record->DevType, kModuleType);
    QCOMPARE(record->DevId, kModuleId);
    QCOMPARE(form.GetSelCtl(), record);
    QCOMPARE(Chosen(form), chosen);
    QVERIFY(leds.Contain({0xF0, 0xE0, 0xC0}));  // and the LEDs run on

    // A blank row: nothing chosen, the module stays open and its LEDs run on.
    DoubleClickRow(list, 2);
    QCOMPARE(Chosen(form), QStringList({"", "", "", "USB Not Select"}));
    QCOMPARE(list->item(0, 0)->text(), QString());
    QVERIFY(leds.Contain({0x80, 0x01, 0x02}));
    QVERIFY(!HasEvent(*module, "close"));

    // Another module's row: the open one is closed, the other opened and cycled.
    DoubleClickRow(list, 1);
    QCOMPARE(Chosen(form), QStringList({"1", "Lumbus Other", "E2E-2", "Lumbus Other"}));
    QCOMPARE(list->item(1, 0)->text(), QStringLiteral("*"));
    QVERIFY(NextEvent(*module, "close"));
    QVERIFY(NextEvent(*other, "open"));
    QVERIFY(NextEvent(*other, "led "));
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

void WindowE2eTest::panelsMirrorTheSwitches() {
    ModuleRig rig;
    ModuleProcess* module = OpenOne(rig);
    QVERIFY(module);
    const Panels panels(rig.Form());

    QVERIFY(module->Send("press 2"));  // held: SW2 pressed, LED2 alone lit
    QTRY_COMPARE_WITH_TIMEOUT(Shown(panels), FrameText(0x04, 0x04), kLimitMs);
    QVERIFY(module->Send("release 2"));
    QTRY_VERIFY_WITH_TIMEOUT(Shown(panels).endsWith(QLatin1String("/00")), kLimitMs);
    QVERIFY(module->Send("press 0 7"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(panels), FrameText(0x81, 0x81), kLimitMs);
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

void WindowE2eTest::speedSetWithNoModuleOpen() {
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* module = AddModule(rig, "E2E-1", "Lumbus E2E");
    QVERIFY(module);
    TMainForm& form = rig.Form();

    QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
    QVERIFY(form.Worker()->IsRunning());  // enabled, with nothing to exchange with
    QCOMPARE(Lumitf->GetHandle(), nullptr);

    DoubleClickRow(rig.UsbPage(), 0);
    QVERIFY(NextEvent(*module, "open"));
    LedRuns leds(*module);
    QVERIFY(leds.BeginWith({0xFF, 0xFE, 0xFC}));
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

void WindowE2eTest::speedSetWhileMode3Runs() {
    ModuleRig rig;
    ModuleProcess* module = OpenOne(rig);
    QVERIFY(module);
    TMainForm& form = rig.Form();
    form.PageControl->setCurrentWidget(form.StatusTab);
    const Panels panels(form);
    LedRuns leds(*module);

    QVERIFY(module->Send("press 3"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(panels), FrameText(0x08, 0x08), kLimitMs);
    QVERIFY(module->Send("release 3"));
    QVERIFY(leds.Contain({0x08, 0x80, 0xC0, 0xE0}));  // mode 3: the bar grows from LED 7

    // A new speed, then "Speed Set": one all-pressed frame, then mode 0 from 0xFF.
    form.Speed->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(form.Speed, QStringLiteral("50"));
    const int sw7 = panels.sw[7]->Changes();
    LedRuns after(*module);  // from here on (mode 0 from 0xFF ran before this, too)
    QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
    QCOMPARE(form.Speed->Tag, 50);
    QCOMPARE(form.Worker()->Interval.load(), 50);
    // Mode 3 would go on from 0x80 to 0xC0.
    QVERIFY(after.Contain({0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x01, 0x02}));
    // SW7 is not held on the module: only the all-pressed frame shows it pressed, and the
    // next frame released (colour and bevel each way).
    QVERIFY(panels.sw[7]->Changes() >= sw7 + 4);
    QTRY_VERIFY_WITH_TIMEOUT(Shown(panels).endsWith(QLatin1String("/00")), kLimitMs);
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

void WindowE2eTest::panelsKeepTheLastFrameWhenUnplugged() {
    ModuleRig rig;
    ModuleProcess* module = OpenOne(rig);
    QVERIFY(module);
    TMainForm& form = rig.Form();
    const Panels panels(form);
    QVERIFY(module->Send("press 3"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(panels), FrameText(0x08, 0x08), kLimitMs);

    // With the timer held, nothing starts the cycle again after the failed exchange; the
    // window's watch sees the module go, and the session closes it.
    form.TimerSys->stop();
    QVERIFY(module->Send("unplug"));
    QVERIFY(NextEvent(*module, "detached"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.Worker()->IsRunning(), kLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(Lumitf->GetHandle() == nullptr, kLimitMs);
    QCOMPARE(Lumitf->GetErr().ErrFunc, std::string("TLumitf::SndRcv()"));
    QCOMPARE(Shown(panels), FrameText(0x08, 0x08));
    QCOMPARE(form.StatusPanel2->text(), QString::fromUtf8("E2E-1 の接続待ち"));

    // Nothing is open, so a tick starts no cycle (Start would set Running at once).
    form.TimerSysOn();
    QVERIFY(!form.Worker()->IsRunning());
    QCOMPARE(Shown(panels), FrameText(0x08, 0x08));
    QCOMPARE(rig.StopModules(), QString());  // each ended cleanly
}

QTEST_MAIN(WindowE2eTest)
#include "window_e2e_test.moc"
