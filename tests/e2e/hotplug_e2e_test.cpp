// The window follows modules that come and go, with real lumbus-module programs in a
// module folder of each test's own and the window's own watch on it: rows appear and go
// on either page without a scan; the open module that goes is closed and waited for, and
// when it comes back it is opened again and cycles from the all-lit frame at the speed set
// before; a different module, or any after a blank row was chosen, is not opened; a burst
// of modules is listed a few times, not once each.
#include <QTest>
#include <string>
#include <vector>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "ModuleWatch.h"
#include "Session.h"
#include "list_clicks.h"
#include "module_rig.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::DoubleClickRow;
using test_support::kLimitMs;
using test_support::LedRuns;
using test_support::ModuleRig;
using test_support::NextEvent;
using test_support::RowOfSerial;

int Count(const ModuleProcess& module, std::string_view event) {
    int count = 0;
    for (const std::string& line : module.Lines()) {
        count += line == event ? 1 : 0;
    }
    return count;
}

bool Listed(const TMainForm& form, const QString& serial) {
    return QTest::qWaitFor([&] { return RowOfSerial(form.UsbListView, serial) >= 0; }, kLimitMs);
}
bool Unlisted(const TMainForm& form, const QString& serial) {
    return QTest::qWaitFor([&] { return RowOfSerial(form.UsbListView, serial) < 0; }, kLimitMs);
}
// The listings the window makes from now on, as its list shows them: each rebuilds the
// rows from the first one.
class Listings {
public:
    explicit Listings(const TMainForm& form) {
        QObject::connect(
            form.UsbListView->model(), &QAbstractItemModel::rowsInserted, &context_,
            [this](const QModelIndex&, int first, int) { count_ += first == 0 ? 1 : 0; });
    }
    int Count() const { return count_; }

private:
    QObject context_;
    int count_ = 0;
};

bool Closed() {
    return QTest::qWaitFor([] { return Lumitf->GetHandle() == nullptr; }, kLimitMs);
}

// Opens `serial` by a double-click on its row of the USB page.
bool OpenByDoubleClick(ModuleRig& rig, ModuleProcess& module, const QString& serial) {
    TListView* list = rig.UsbPage();
    const int row = RowOfSerial(list, serial);
    if (row < 0) {
        return false;
    }
    DoubleClickRow(list, row);
    return NextEvent(module, "open").has_value();
}

}  // namespace

class HotplugE2eTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The window's watch is on the module folder as the rig sets it.
        ModuleRig rig;
        QVERIFY(rig.Ready());
        qInfo("watch problems: %s", qPrintable(rig.Form().Watch()->Problems()));
        QVERIFY2(rig.Form().Watch()->WatchesFolder(), qPrintable(rig.Form().Watch()->Problems()));
    }

    // A module that appears is listed on either page, also before the USB page was first
    // shown (whose first showing still scans); one that goes leaves the list.
    void appearsOnEachPageAndGoes() {
        ModuleRig rig;
        QVERIFY(rig.Ready());
        TMainForm& form = rig.Form();
        QCOMPARE(form.PageControl->currentWidget(), form.StatusTab);
        QVERIFY(rig.AddModule("HOT-1"));
        QVERIFY(Listed(form, QStringLiteral("HOT-1")));

        const Listings listings(form);
        rig.UsbPage();
        QCOMPARE(listings.Count(), 1);  // the first showing scans
        ModuleProcess* second = rig.AddModule("HOT-2");
        QVERIFY(second);
        QVERIFY(Listed(form, QStringLiteral("HOT-2")));
        QCOMPARE(form.UsbListView->rowCount(), 2 + 5);

        form.PageControl->setCurrentWidget(form.StatusTab);
        QVERIFY(second->Send("quit"));
        QCOMPARE(second->WaitExit(), 0);
        QVERIFY(Unlisted(form, QStringLiteral("HOT-2")));
        QCOMPARE(form.UsbListView->rowCount(), 1 + 5);
        QVERIFY(Listed(form, QStringLiteral("HOT-1")));
    }

    // The open module goes: it is closed, and the status bar says that the window waits for
    // it; a different module appears meanwhile and is listed but not opened. The module
    // comes back: it is opened, starred, shown as chosen, and cycles from the all-lit frame
    // at the speed set before.
    void openModuleComesBack() {
        ModuleRig rig;
        QVERIFY(rig.Ready());
        ModuleProcess* module = rig.AddModule("HOT-OPEN", {"--description", "Hot Module"});
        QVERIFY(module);
        TMainForm& form = rig.Form();
        QVERIFY(OpenByDoubleClick(rig, *module, QStringLiteral("HOT-OPEN")));
        form.Speed->setText(QStringLiteral("40"));
        form.SpeedExit();
        form.SpdSetBtnClick();
        QVERIFY(LedRuns(*module).Contain({0xFE, 0xFC}));

        form.PageControl->setCurrentWidget(form.StatusTab);
        QVERIFY(module->Send("unplug"));
        QVERIFY(NextEvent(*module, "detached"));
        QVERIFY(Closed());
        QCOMPARE(form.StatusPanel2->text(), QString::fromUtf8("HOT-OPEN の接続待ち"));
        QVERIFY(form.Session()->Waiting());
        QVERIFY(Unlisted(form, QStringLiteral("HOT-OPEN")));

        ModuleProcess* other = rig.AddModule("HOT-OTHER");
        QVERIFY(other);
        QVERIFY(Listed(form, QStringLiteral("HOT-OTHER")));
        QVERIFY(Lumitf->GetHandle() == nullptr);

        LedRuns back(*module);
        QVERIFY(module->Send("plug"));
        QVERIFY(NextEvent(*module, "open"));
        QVERIFY2(back.BeginWith({0xFF, 0xFE, 0xFC}), back.Text().constData());
        QCOMPARE(form.Worker()->Interval.load(), 40);
        QCOMPARE(form.Speed->Tag, 40);
        const int row = RowOfSerial(form.UsbListView, QStringLiteral("HOT-OPEN"));
        QVERIFY(row >= 0);
        QCOMPARE(form.UsbListView->item(row, 0)->text(), QStringLiteral("*"));
        const int otherRow = RowOfSerial(form.UsbListView, QStringLiteral("HOT-OTHER"));
        QCOMPARE(form.UsbListView->item(otherRow, 0)->text(), QString());
        QCOMPARE(form.SelUsbSerNo->text(), QStringLiteral("HOT-OPEN"));
        QCOMPARE(form.SelUsbDesc->text(), QStringLiteral("Hot Module"));
        QCOMPARE(form.SelUsbIdx->text(), form.UsbListView->item(row, 1)->text());
        QCOMPARE(form.StatusPanel2->text(), QStringLiteral("Hot Module"));
        QVERIFY(form.GetSelCtl() != nullptr);
        QCOMPARE(Count(*other, "open"), 0);
        QCOMPARE(rig.StopModules(), QString());
    }

    // Nothing comes back by itself after the user chose a blank row, or another module:
    // the module that goes is closed, and listed again when it returns, but not opened.
    void noReturnAfterAnotherChoice_data() {
        QTest::addColumn<bool>("blank");
        QTest::newRow("a blank row") << true;
        QTest::newRow("another module") << false;
    }
    void noReturnAfterAnotherChoice() {
        QFETCH(bool, blank);
        ModuleRig rig;
        QVERIFY(rig.Ready());
        ModuleProcess* first = rig.AddModule("HOT-A");
        ModuleProcess* second = rig.AddModule("HOT-B");
        QVERIFY(first && second);
        TMainForm& form = rig.Form();
        QVERIFY(OpenByDoubleClick(rig, *first, QStringLiteral("HOT-A")));
        if (blank) {
            DoubleClickRow(form.UsbListView, form.UsbListView->rowCount() - 1);
            QCOMPARE(form.StatusPanel2->text(), QStringLiteral("USB Not Select"));
        } else {
            QVERIFY(OpenByDoubleClick(rig, *second, QStringLiteral("HOT-B")));
            QVERIFY(NextEvent(*first, "close"));
            QVERIFY(second->Send("unplug"));
            QVERIFY(NextEvent(*second, "detached"));
            QVERIFY(Closed());
            QVERIFY(second->Send("plug"));
            QVERIFY(NextEvent(*second, "attached"));
            QVERIFY(NextEvent(*second, "open"));  // the one chosen last comes back
            QVERIFY(Listed(form, QStringLiteral("HOT-B")));
        }
        // HOT-A goes (still open after the blank row) and comes back.
        const QString panel2 = form.StatusPanel2->text();
        QVERIFY(first->Send("unplug"));
        QVERIFY(NextEvent(*first, "detached"));
        QVERIFY(Unlisted(form, QStringLiteral("HOT-A")));
        QVERIFY(first->Send("plug"));
        QVERIFY(NextEvent(*first, "attached"));
        QVERIFY(Listed(form, QStringLiteral("HOT-A")));
        QCOMPARE(Count(*first, "open"), 1);  // the double-click's only
        QVERIFY(!form.Session()->Waiting());
        QCOMPARE(form.StatusPanel2->text(), panel2);
        if (blank) {
            QVERIFY(Lumitf->GetHandle() == nullptr);  // it went, and was closed
        } else {
            QVERIFY(Lumitf->GetHandle() != nullptr);  // HOT-B's, open all along
            QCOMPARE(Count(*second, "open"), 2);      // the double-click's and the return
        }
        QCOMPARE(rig.StopModules(), QString());
    }

    // Ten modules started at once: ten rows, listed a few times rather than once per
    // module (their sockets appear over the time the programs take to start, so a busy
    // machine may split them into a few bursts).
    void burstOfTen() {
        ModuleRig rig;
        QVERIFY(rig.Ready());
        TMainForm& form = rig.Form();
        rig.UsbPage();
        const Listings made(form);
        std::vector<std::string> serials;
        for (int i = 0; i < 10; ++i) {
            serials.push_back("BURST-" + std::to_string(i));
        }
        QVERIFY(rig.AddModules(serials).size() == serials.size());
        QVERIFY(QTest::qWaitFor([&] { return form.UsbListView->rowCount() == 10 + 5; }, kLimitMs));
        const int listings = made.Count();
        qInfo("ten modules: %d listings", listings);
        QVERIFY2(listings >= 1 && listings <= 5, qPrintable(QString::number(listings)));
        QCOMPARE(rig.StopModules(), QString());
    }
};

QTEST_MAIN(HotplugE2eTest)
#include "hotplug_e2e_test.moc"
