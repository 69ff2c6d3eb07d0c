// The window's life with a real worker over the scripted driver back end: the timer keeps
// the worker's cycle going only while a module is open and the cycle is off, the window
// ends in order while the worker waits in a hand-off, the USB page keeps its choice and
// its rows sound through failed opens, failed scans and rescans, a scan shows the busy
// cursor while it runs, and Enter on a row of the list does what a double-click on it does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "deadline.h"
#include "list_clicks.h"
#include "scripted.h"

// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using test_support::kLimitMs;

// Holds back the worker's hand-offs to the UI thread: the queued calls that would run them
// are dropped, so a worker that hands off stays waiting until WaitFor serves it.
class HandOffHold : public QObject {
public:
    bool held = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) {
            held = true;
            return true;
        }
        return false;
    }
};

class MainFormLife : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "mainform_life_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    void SetUp() override {
        device_->SetResponder(
            [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0xFF}; });
    }
    // Opens the one scripted module through the window's interface.
    static bool Open() {
        return Lumitf->CrtCtlList() == 1 && Lumitf->Open(Lumitf->GetCtl(0)) != nullptr;
    }

    // Shows the window on its USB page, whose first showing scans.
    static void ShowUsbPage(TMainForm& form) {
        form.show();
        form.PageControl->setCurrentWidget(form.UsbTab);
    }
    // The same, the window active, so that the keyboard reaches it.
    static bool ShowUsbPageActive(TMainForm& form) {
        ShowUsbPage(form);
        QApplication::setActiveWindow(&form);
        return QTest::qWaitForWindowActive(&form);
    }
    static QString Caption(const TMainForm& form, int row) {
        return form.UsbListView->item(row, 0)->text();
    }
    static QStringList Chosen(const TMainForm& form) {
        return {form.SelUsbIdx->text(), form.SelUsbDesc->text(), form.SelUsbSerNo->text(),
                form.StatusPanel2->text()};
    }

    static inline QApplication* app_ = nullptr;
    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend_ = d2xx::scripted::Install();
    std::shared_ptr<d2xx::scripted::Device> device_ =
        backend_->Add({.serial = "LB000001", .description = "Lumbus Module"});
};

TEST_F(MainFormLife, TimerStartsTheWorkerOnlyWhileAModuleIsOpen) {
    TMainForm form;
    TLumtrd* worker = form.Worker();
    QSignalSpy ticks(form.TimerSys, &QTimer::timeout);

    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 3; }, kLimitMs));
    EXPECT_FALSE(worker->IsRunning());  // no module open

    ASSERT_TRUE(Open());
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker->IsRunning(); }, kLimitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return device_->Count(d2xx::scripted::Call::Write) >= 2; },
                                kLimitMs));

    worker->Stop();  // a stopped cycle is started again while the module stays open
    EXPECT_FALSE(worker->IsRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker->IsRunning(); }, kLimitMs));

    ASSERT_TRUE(Lumitf->Close());
    worker->Stop();
    const qsizetype seen = ticks.count();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= seen + 3; }, kLimitMs));
    EXPECT_FALSE(worker->IsRunning());
}

TEST_F(MainFormLife, ACycleLeftEnabledResumesWithoutAnotherStart) {
    TMainForm form;
    TLumtrd* worker = form.Worker();
    worker->Start();  // enabled before any module is open, never stopped
    QSignalSpy ticks(form.TimerSys, &QTimer::timeout);
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker->IsIdle(); }, kLimitMs));
    ASSERT_TRUE(Open());  // the window passes the interface's notice on to the idle worker

    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.count() >= 5; }, kLimitMs));
    EXPECT_TRUE(worker->IsRunning());
    // Every Start makes the next pass send the all-pressed frame 0xFF, which the rotation
    // that follows (FE FC ... 80 01 02 ...) never sends again: one 0xFF, so the ticks made
    // no Start while the cycle ran.
    const std::vector<uint8_t> sent = device_->Written();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), 0xFF);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), uint8_t{0xFF}), 1);
}

TEST_F(MainFormLife, EndsInOrderWhileTheWorkerWaitsInAHandOff) {
    auto form = std::make_unique<TMainForm>();
    ASSERT_TRUE(Open());

    QCoreApplication::sendPostedEvents();  // calls left queued by earlier windows' workers
    HandOffHold hold;
    QCoreApplication::instance()->installEventFilter(&hold);
    // The timer starts the cycle; the worker's first hand-off is held, so it waits in it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold.held; }, kLimitMs));
    EXPECT_TRUE(form->Worker()->IsRunning());
    EXPECT_EQ(device_->Count(d2xx::scripted::Call::Write), 0);  // still in its first pass

    {
        test_support::Deadline deadline("the window's end", std::chrono::milliseconds(kLimitMs));
        form.reset();  // FormDestroy: the worker ends (its hand-off served), then the interface
    }
    QCoreApplication::instance()->removeEventFilter(&hold);

    EXPECT_EQ(Lumitf, nullptr);
    EXPECT_FALSE(device_->IsOpen());  // the interface closed the module as it went
    EXPECT_EQ(device_->Count(d2xx::scripted::Call::Write), 1);  // the held pass ended
}

TEST_F(MainFormLife, ADoubleClickWithNoFocusedRowDoesNothing) {
    const auto second = backend_->Add({.serial = "LB000002", .description = "Second Module"});
    TMainForm form;
    ShowUsbPage(form);
    ASSERT_EQ(form.UsbListView->rowCount(), 2 + 5);
    const QStringList nothing = Chosen(form);

    // After a scan no row has the focus; a double-click below the rows finds none.
    ASSERT_EQ(form.UsbListView->currentRow(), -1);
    emit form.UsbListView->dblClicked();
    EXPECT_EQ(Chosen(form), nothing);
    EXPECT_EQ(form.GetSelCtl(), nullptr);
    EXPECT_EQ(device_->Count(d2xx::scripted::Call::Open), 0);
    EXPECT_EQ(second->Count(d2xx::scripted::Call::Open), 0);

    test_support::DoubleClickRow(form.UsbListView, 1);
    const QStringList chosen = {"1", "Second Module", "LB000002", "Second Module"};
    ASSERT_EQ(Chosen(form), chosen);
    ASSERT_TRUE(second->IsOpen());

    form.UsbScanBtn->click();
    ASSERT_EQ(form.UsbListView->currentRow(), -1);
    emit form.UsbListView->dblClicked();
    EXPECT_EQ(Chosen(form), chosen);
    EXPECT_EQ(Caption(form, 1), "*");
    EXPECT_TRUE(second->IsOpen());
    EXPECT_EQ(second->Count(d2xx::scripted::Call::Open), 1);
    EXPECT_EQ(second->Count(d2xx::scripted::Call::Close), 0);
}

TEST_F(MainFormLife, TheChoiceNeverOutlivesItsRecord) {
    using d2xx::scripted::Call;
    TMainForm form;
    ShowUsbPage(form);
    const QStringList module = {"0", "Lumbus Module", "LB000001", "Lumbus Module"};

    test_support::DoubleClickRow(form.UsbListView, 0);
    ASSERT_EQ(Chosen(form), module);
    ASSERT_EQ(form.GetSelCtl(), Lumitf->GetCtl(0));
    ASSERT_TRUE(device_->IsOpen());

    // A scan frees the records: the choice moves to the open module's new record.
    form.UsbScanBtn->click();
    EXPECT_EQ(Caption(form, 0), "*");
    ASSERT_NE(Lumitf->GetCtl(0), nullptr);
    EXPECT_TRUE(Lumitf->GetCtl(0)->Opened);
    EXPECT_EQ(form.GetSelCtl(), Lumitf->GetCtl(0));
    EXPECT_EQ(form.GetSelCtl(), Lumitf->GetSelCtl());
    EXPECT_EQ(Chosen(form), module);  // a scan changes only the list
    EXPECT_TRUE(device_->IsOpen());

    // The open module's own row again: closed and opened anew.
    test_support::DoubleClickRow(form.UsbListView, 0);
    EXPECT_EQ(device_->Count(Call::Close), 1);
    EXPECT_EQ(device_->Count(Call::Open), 2);
    EXPECT_TRUE(device_->IsOpen());

    // A blank row chosen: no choice, before and after a scan; the module stays open.
    test_support::DoubleClickRow(form.UsbListView, 1);
    EXPECT_EQ(form.GetSelCtl(), nullptr);
    EXPECT_EQ(Chosen(form), QStringList({"", "", "", "USB Not Select"}));
    EXPECT_EQ(Caption(form, 0), "");
    form.UsbScanBtn->click();
    EXPECT_EQ(form.GetSelCtl(), nullptr);
    EXPECT_EQ(Caption(form, 0), "*");
    EXPECT_TRUE(device_->IsOpen());

    // A module that does not open: shown as chosen, but nothing is open, and after a scan
    // the choice is gone with its record.
    ASSERT_TRUE(Lumitf->Close());
    form.UsbScanBtn->click();
    device_->Fail(Call::Open, FT_DEVICE_NOT_FOUND);
    test_support::DoubleClickRow(form.UsbListView, 0);
    EXPECT_EQ(Chosen(form), module);
    EXPECT_EQ(Caption(form, 0), "*");
    EXPECT_NE(form.GetSelCtl(), nullptr);
    EXPECT_EQ(Lumitf->GetHandle(), nullptr);
    EXPECT_EQ(Lumitf->GetErr().ErrFunc, "TLumitf::Open()");
    form.UsbScanBtn->click();
    EXPECT_EQ(form.GetSelCtl(), nullptr);
    EXPECT_EQ(Caption(form, 0), "");
}

TEST_F(MainFormLife, AFailedScanListsFiveBlankRows) {
    backend_->FailList(FT_IO_ERROR);
    TMainForm form;
    ShowUsbPage(form);
    ASSERT_EQ(form.UsbListView->rowCount(), 5);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(test_support::RowTexts(form.UsbListView, row), QStringList({"", "", "", ""}));
        EXPECT_FALSE(form.UsbListView->RowData(row).value<void*>());
    }
    EXPECT_EQ(Lumitf->GetErr().ErrFunc, "TLumitf::CrtCtlList()");
    EXPECT_EQ(Lumitf->GetErr().ErrCode, FT_IO_ERROR);
}

// How the user acts on a row of the module list.
enum class Act { DoubleClick, Enter };

void Do(Act act, TListView* view, int row) {
    if (act == Act::DoubleClick) {
        test_support::DoubleClickRow(view, row);
    } else {
        test_support::EnterOnRow(view, row);
    }
}

// What an act on a row left: the choice shown, the rows' captions, the row of the record
// chosen (-1: none), and for each module whether it is open and how often the act opened
// and closed it.
struct Outcome {
    QStringList chosen;
    QStringList captions;
    int chosenRow = -1;
    std::vector<bool> open;
    std::vector<int> opens;
    std::vector<int> closes;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "chosen " << o.chosen.join('|').toStdString() << ", captions "
         << o.captions.join('|').toStdString() << ", row " << o.chosenRow << ", open/opens/closes";
    for (size_t i = 0; i < o.open.size(); ++i) {
        *out << ' ' << o.open[i] << '/' << o.opens[i] << '/' << o.closes[i];
    }
}

struct RowCase {
    std::string name;
    int row;  // of two modules (rows 0 and 1), the first open, then five blank rows
    QStringList chosen;
    std::vector<bool> open;  // afterwards, of the two modules
};

void PrintTo(const RowCase& c, std::ostream* out) {
    *out << c.name;
}

class MainFormListKeys : public MainFormLife, public ::testing::WithParamInterface<RowCase> {
protected:
    // In a new window whose first module (row 0) was opened with a double-click: acts on
    // the row, and what that left.
    Outcome ActOn(Act act, int row) {
        using d2xx::scripted::Call;
        const std::vector<d2xx::scripted::Device*> modules = {device_.get(), second_.get()};
        TMainForm form;
        EXPECT_TRUE(ShowUsbPageActive(form));
        TListView* view = form.UsbListView;
        EXPECT_EQ(view->rowCount(), 2 + 5);
        test_support::DoubleClickRow(view, 0);
        EXPECT_TRUE(device_->IsOpen());
        std::vector<int> opens;
        std::vector<int> closes;
        for (const auto* module : modules) {
            opens.push_back(module->Count(Call::Open));
            closes.push_back(module->Count(Call::Close));
        }

        Do(act, view, row);

        Outcome o;
        o.chosen = Chosen(form);
        for (int r = 0; r < view->rowCount(); ++r) {
            o.captions << Caption(form, r);
            if (form.GetSelCtl() != nullptr &&
                view->RowData(r).value<void*>() == form.GetSelCtl()) {
                o.chosenRow = r;
            }
        }
        for (size_t i = 0; i < modules.size(); ++i) {
            o.open.push_back(modules[i]->IsOpen());
            o.opens.push_back(modules[i]->Count(Call::Open) - opens[i]);
            o.closes.push_back(modules[i]->Count(Call::Close) - closes[i]);
        }
        return o;
    }

    std::shared_ptr<d2xx::scripted::Device> second_ =
        backend_->Add({.serial = "LB000002", .description = "Second Module"});
};

TEST_P(MainFormListKeys, EnterOnARowDoesWhatADoubleClickDoes) {
    const RowCase& c = GetParam();
    const Outcome clicked = ActOn(Act::DoubleClick, c.row);
    const Outcome entered = ActOn(Act::Enter, c.row);
    EXPECT_EQ(entered, clicked);
    // And that is what a double-click on the row is to do.
    EXPECT_EQ(entered.chosen, c.chosen);
    EXPECT_EQ(entered.open, c.open);
    EXPECT_EQ(entered.chosenRow, c.chosen.front().isEmpty() ? -1 : c.row);
    for (int r = 0; r < entered.captions.size(); ++r) {
        EXPECT_EQ(entered.captions[r], r == entered.chosenRow ? "*" : "") << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MainFormListKeys,
    ::testing::Values(
        // The open module's own row: closed and opened anew.
        RowCase{
            "TheOpenModule", 0, {"0", "Lumbus Module", "LB000001", "Lumbus Module"}, {true, false}},
        // Another module: the open one closed, this one opened.
        RowCase{
            "AnotherModule", 1, {"1", "Second Module", "LB000002", "Second Module"}, {false, true}},
        // A blank row: no choice; the open module stays open.
        RowCase{"BlankRow", 2, {"", "", "", "USB Not Select"}, {true, false}}),
    [](const auto& row) { return row.param.name; });

struct IgnoredCase {
    std::string name;
    Qt::KeyboardModifiers modifiers;
    bool focusedRow;  // false: the list has the focus, but no row has it (after a scan)
};

void PrintTo(const IgnoredCase& c, std::ostream* out) {
    *out << c.name;
}

class MainFormListIgnoredEnter : public MainFormLife,
                                 public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(MainFormListIgnoredEnter, ChangesNothing) {
    using d2xx::scripted::Call;
    const IgnoredCase& c = GetParam();
    const auto second = backend_->Add({.serial = "LB000002", .description = "Second Module"});
    TMainForm form;
    ASSERT_TRUE(ShowUsbPageActive(form));
    TListView* view = form.UsbListView;
    test_support::DoubleClickRow(view, 0);
    ASSERT_TRUE(device_->IsOpen());
    form.UsbScanBtn->click();  // no row has the focus after a scan
    const QStringList chosen = Chosen(form);
    const TCtlInfo* choice = form.GetSelCtl();
    QSignalSpy speedSet(form.SpdSetBtn, &QPushButton::clicked);
    QSignalSpy scan(form.UsbScanBtn, &QPushButton::clicked);

    if (c.focusedRow) {
        test_support::EnterOnRow(view, 1, c.modifiers);
        ASSERT_EQ(view->currentRow(), 1);
    } else {
        view->setFocus(Qt::MouseFocusReason);  // as a click on the header would
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }, kLimitMs));
        ASSERT_EQ(view->currentRow(), -1);
        QTest::keyClick(view, Qt::Key_Return, c.modifiers);
    }

    EXPECT_EQ(Chosen(form), chosen);
    EXPECT_EQ(form.GetSelCtl(), choice);
    EXPECT_EQ(Caption(form, 0), "*");
    EXPECT_EQ(Caption(form, 1), "");
    EXPECT_EQ(second->Count(Call::Open), 0);
    EXPECT_EQ(device_->Count(Call::Open), 1);
    EXPECT_EQ(device_->Count(Call::Close), 0);
    EXPECT_EQ(speedSet.count(), 0);
    EXPECT_EQ(scan.count(), 0);
    EXPECT_EQ(form.PageControl->currentWidget(), form.UsbTab);
    EXPECT_TRUE(form.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MainFormListIgnoredEnter,
    ::testing::Values(IgnoredCase{"ShiftEnter", Qt::ShiftModifier, true},
                      IgnoredCase{"CtrlEnter", Qt::ControlModifier, true},
                      IgnoredCase{"AltEnter", Qt::AltModifier, true},
                      IgnoredCase{"ShiftCtrlAltEnter",
                                  Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, true},
                      IgnoredCase{"EnterWithNoFocusedRow", Qt::NoModifier, false}),
    [](const auto& row) { return row.param.name; });

TEST_F(MainFormLife, AfterTheListEnterOnTheStatusPageIsStillSpeedSet) {
    using d2xx::scripted::Call;
    TMainForm form;
    ASSERT_TRUE(ShowUsbPageActive(form));
    test_support::EnterOnRow(form.UsbListView, 0);
    ASSERT_TRUE(device_->IsOpen());
    ASSERT_TRUE(form.UsbListView->hasFocus());
    QSignalSpy speedSet(form.SpdSetBtn, &QPushButton::clicked);

    // The list leaves with its page: Enter on the status page is "Speed Set"'s.
    form.PageControl->setCurrentWidget(form.StatusTab);
    form.PageControl->tabBar()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.PageControl->tabBar()->hasFocus(); }, kLimitMs));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(speedSet.count(), 1);

    // In the speed entry Enter still does nothing.
    form.Speed->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Speed->hasFocus(); }, kLimitMs));
    QTest::keyClicks(form.Speed, QStringLiteral("300"));
    QTest::keyClick(form.Speed, Qt::Key_Return);
    EXPECT_EQ(speedSet.count(), 1);
    EXPECT_EQ(form.Speed->text(), "300");
    EXPECT_EQ(form.Speed->Tag, 100);

    // Neither reached the list: the module was opened once, by the Enter on its row.
    EXPECT_EQ(device_->Count(Call::Open), 1);
    EXPECT_EQ(device_->Count(Call::Close), 0);
    EXPECT_EQ(Caption(form, 0), "*");
}
// A scripted back end that notes the program's cursor each time the driver asks it for its
// devices, that is, in the middle of each scan.
class CursorProbe : public d2xx::scripted::ScriptedBackend {
public:
    FT_STATUS List(std::vector<d2xx::Listing>* devices) override {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        seen.push_back(cursor != nullptr ? std::optional(cursor->shape()) : std::nullopt);
        return ScriptedBackend::List(devices);
    }
    std::vector<std::optional<Qt::CursorShape>> seen;  // UI thread only
};

struct ScanCase {
    const char* name;
    bool fails;  // the count query fails
    void (*scan)(TMainForm& form);
    int rows;  // what the list then holds
};

void PrintTo(const ScanCase& row, std::ostream* out) {
    *out << row.name;
}

class ScanCursor : public MainFormLife, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCursor, IsBusyWhileTheScanRunsAndRestoredAfterIt) {
    const auto probe = std::make_shared<CursorProbe>();
    probe->Add({.serial = "LB000001", .description = "Lumbus Module"});
    if (GetParam().fails) {
        probe->FailList(FT_IO_ERROR);
    }
    d2xx::SetBackends({probe});
    TMainForm form;
    form.show();

    GetParam().scan(form);
    const std::vector<std::optional<Qt::CursorShape>> once = {Qt::WaitCursor};
    EXPECT_EQ(probe->seen, once);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(form.UsbListView->rowCount(), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanCursor,
    ::testing::Values(
        ScanCase{"FirstShowing", false,
                 [](TMainForm& form) { form.PageControl->setCurrentWidget(form.UsbTab); }, 1 + 5},
        ScanCase{"ScanButton", false, [](TMainForm& form) { form.UsbScanBtn->click(); }, 1 + 5},
        ScanCase{"FailedScan", true, [](TMainForm& form) { form.UsbScanBtn->click(); }, 5}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
