// The road by keyboard alone, end to end: the main window in this process, offscreen, with
// real lumbus-module programs (headless). From the window's start every step is a key, sent
// to the widget that has the focus, as a user without a mouse (or a screen reader's user)
// gives it: Tab to the tabs, Right to the USB page, Tab to the list, the arrow keys to a
// module's row, Enter opens it, Ctrl+Tab back to the status page, which then mirrors it.
#include <QTest>
#include <string>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "module_rig.h"
#include "panels.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::kLimitMs;
using test_support::LedRuns;
using test_support::ModuleRig;
using test_support::NextEvent;
using test_support::RowOfSerial;

// A key to whatever has the focus; whether anything had it.
bool Key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) {
        return false;
    }
    QTest::keyClick(focus, key, modifiers);
    return true;
}

}  // namespace

class KeyboardE2eTest : public QObject {
    Q_OBJECT

private slots:
    void opensAModuleAndShowsItsStatus();
};

void KeyboardE2eTest::opensAModuleAndShowsItsStatus() {
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* first = rig.AddModule("KEY-1");
    ModuleProcess* second = rig.AddModule("KEY-2");
    QVERIFY(first && second);
    TMainForm& form = rig.Form();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.ExitBtn, kLimitMs);

    // Tab to the tabs, Right to the USB page: its first showing scans.
    QVERIFY(Key(Qt::Key_Tab));
    QCOMPARE(QApplication::focusWidget(), form.PageControl->tabBar());
    QVERIFY(Key(Qt::Key_Right));
    QCOMPARE(form.PageControl->currentWidget(), form.UsbTab);
    TListView* list = form.UsbListView;
    const int row = RowOfSerial(list, QStringLiteral("KEY-2"));
    QVERIFY(row >= 0);

    // Tab past "USBスキャン" to the list; it puts the focus on a row.
    QVERIFY(Key(Qt::Key_Tab));
    QCOMPARE(QApplication::focusWidget(), form.UsbScanBtn);
    QVERIFY(Key(Qt::Key_Tab));
    QCOMPARE(QApplication::focusWidget(), list);
    QVERIFY(list->currentRow() >= 0);

    // The arrow keys to the second module's row (down past it and back up), Enter opens it.
    while (list->currentRow() <= row && list->currentRow() + 1 < list->rowCount()) {
        QVERIFY(Key(Qt::Key_Down));
    }
    QCOMPARE(list->currentRow(), row + 1);
    QVERIFY(Key(Qt::Key_Up));
    QCOMPARE(list->currentRow(), row);
    QVERIFY(Key(Qt::Key_Return));
    QVERIFY(NextEvent(*second, "open"));
    QCOMPARE(form.SelUsbSerNo->text(), QStringLiteral("KEY-2"));
    QCOMPARE(list->item(row, 0)->text(), QStringLiteral("*"));

    // Ctrl+Tab from the list to the status page, which mirrors the module's cycle.
    QVERIFY(Key(Qt::Key_Tab, Qt::ControlModifier));
    QCOMPARE(form.PageControl->currentWidget(), form.StatusTab);
    QVERIFY(form.StatusTab->isVisible());
    LedRuns leds(*second);
    QVERIFY2(leds.Contain({0xFE, 0xFC}), leds.Text().constData());
    const test_support::Panels panels(form);
    QTRY_VERIFY_WITH_TIMEOUT(panels.led[0]->color() != panels.led[1]->color(), kLimitMs);

    // The other module was never opened.
    for (const std::string& line : first->Lines()) {
        QVERIFY2(!line.starts_with("open"), line.c_str());
    }
    QCOMPARE(rig.StopModules(), QString());
}

QTEST_MAIN(KeyboardE2eTest)
#include "keyboard_e2e_test.moc"
