// Random user actions while the window cycles with two modules: scans, double-clicks on any
// row (the blank ones and the space below the rows included), single clicks, the modules'
// switches, speed texts of every kind typed and left with Tab, Shift+Tab, Enter or
// "Speed Set", "Speed Set" alone, page changes, Tab and Enter anywhere, the modules
// unplugged, plugged, hung and answering again, and "終了" with the program started again.
// The actions come from a seeded generator: the seed is printed and LUMBUS_E2E_SEED replays
// the same actions; they go on for LUMBUS_E2E_SECONDS (8; scripts/soak sets 60). Throughout,
// the window stays consistent; afterwards it still answers, and a scan and a double-click
// bring the cycle back.
#include <QPointer>
#include <QRegularExpression>
#include <QTabBar>
#include <QTest>
#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "deadline.h"
#include "list_clicks.h"
#include "module_rig.h"
#include "panels.h"
#include "soak_settings.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::FrameText;
using test_support::kLimitMs;
using test_support::LedRuns;
using test_support::ModuleRig;
using test_support::NextEvent;
using test_support::Panels;
using test_support::Shown;

// Speed texts of every kind: in range, out of it at both ends, the 32-bit edges, every
// hexadecimal prefix, signs, spaces before and after, prefixes and signs alone, letters,
// other notations, digits of other scripts, and far too long.
const char* const kSpeedTexts[] = {
    "250",         "20",
    "500",         "19",
    "501",         "5",
    "9999",        "0",
    "-0",          "+300",
    "-300",        "   300",
    "300 ",        "0300",
    "$12C",        "0x12C",
    "0X1f4",       "x12c",
    "X14",         "$",
    "0x",          "x",
    "+",           "-",
    "   ",         "",
    "abc",         "12a",
    "1e3",         "3.5",
    "0x100000000", "0xFFFFFFFF",
    "$80000000",   "-0x12C",
    "+$12C",       "2147483647",
    "2147483648",  "-2147483648",
    "-2147483649", "99999999999999999999",
    "0b101",       "٣٠٠",
    "３００",      "三百",
    "300ms",
};

// What a random speed text is made of: digits, hexadecimal letters, signs, prefixes, spaces.
constexpr char kSpeedAlphabet[] = "0123456789abcdefABCDEFxX$+- .g";

enum class Action {
    Page,         // the other page's tab
    Scan,         // "USBスキャン"
    DoubleClick,  // a row, or the space below the rows
    Click,        // a row, once: it takes the focus
    Switches,     // press, release or set the switches of a module
    SpeedText,    // enter the speed entry, type, leave it one way or another
    SpeedSet,     // "Speed Set"
    Enter,        // Enter wherever the focus is
    Tab,          // Tab or Shift+Tab wherever the focus is
    Plug,         // unplug a module, or plug it in again
    Hang,         // a module stops answering, or answers again
    Exit,         // "終了": the program ends, and the user starts it again
};
// How often each action comes, in the order above.
constexpr std::array<double, 12> kWeights = {10, 8, 15, 5, 15, 15, 8, 3, 5, 3, 3, 1};

// The program's end waits for the worker, at most for the driver's read time-out; this
// limit only keeps a hang from stalling the suite.
constexpr std::chrono::seconds kEndLimit{30};

struct Module {
    QString serial;
    ModuleProcess* process = nullptr;
    bool unplugged = false;
    bool hung = false;
};

// Types `text` into `widget` key by key; characters beyond ASCII as the text of a key.
void Type(QWidget* widget, const QString& text) {
    for (const char32_t c : text.toUcs4()) {
        if (c >= 0x20 && c < 0x7F) {
            QTest::keyClick(widget, static_cast<char>(c));
        } else {
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString::fromUcs4(&c, 1),
                                Qt::NoModifier);
        }
    }
}

// A user at the window and at the modules, drawing every choice from one generator, so
// that a seed gives the same actions whatever state the window is in.
class User {
public:
    User(ModuleRig& rig, std::vector<Module> modules, uint32_t seed)
        : rig_(rig), modules_(std::move(modules)), random_(seed) {}

    // One action, then the window runs on for none to two of its timer's ticks. A window
    // that the action closed ("終了", or Enter on it) ends as at the program's exit, and a
    // new one starts.
    void Act() {
        TMainForm& form = Form();
        const auto action = static_cast<Action>(Pick(kWeights));
        switch (action) {
            case Action::Page:
                ClickTab(form.PageControl->currentIndex() == 0 ? 1 : 0);
                break;
            case Action::Scan:
                ShowPage(form.UsbTab);
                Log("scan");
                QTest::mouseClick(form.UsbScanBtn, Qt::LeftButton);
                break;
            case Action::DoubleClick:
                DoubleClick(Draw(0, 7));
                break;
            case Action::Click:
                ClickRow(Draw(0, 6));
                break;
            case Action::Switches:
                Switches(AnyModule());
                break;
            case Action::SpeedText:
                SpeedText();
                break;
            case Action::SpeedSet:
                ShowPage(form.StatusTab);
                Log("Speed Set");
                QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
                speedSet_ = true;
                break;
            case Action::Enter:
                Log("Enter");
                QTest::keyClick(Focus(), Qt::Key_Return);
                break;
            case Action::Tab:
                Log("Tab");
                QTest::keyClick(Focus(), Draw(0, 1) == 0 ? Qt::Key_Tab : Qt::Key_Backtab);
                break;
            case Action::Plug:
                Plug(AnyModule());
                break;
            case Action::Hang:
                Hang(AnyModule());
                break;
            case Action::Exit:
                Log(QString::fromUtf8("終了"));
                QTest::mouseClick(form.ExitBtn, Qt::LeftButton);
                break;
        }
        if (!form.isVisible()) {
            Log(QStringLiteral("the program ends and starts again"));
            test_support::Deadline deadline("the program's end", kEndLimit);
            rig_.DestroyForm();
            return;
        }
        RunOn(Draw(0, 3) / 2);
    }

    // What is wrong with the window now; empty when it is sound.
    QString Problem() {
        TMainForm& form = Form();
        const int tag = form.Speed->Tag;
        if (tag < 20 || tag > 500) {
            return QStringLiteral("the speed entry holds %1").arg(tag);
        }
        const int interval = form.Worker()->Interval.load();
        if (interval < 20 || interval > 500) {
            return QStringLiteral("the worker's interval is %1").arg(interval);
        }
        if (speedSet_ && interval != tag) {
            return QStringLiteral("\"Speed Set\" left the interval at %1, not %2")
                .arg(interval)
                .arg(tag);
        }
        speedSet_ = false;
        // The text is validated whenever the focus leaves the entry.
        if (!form.Speed->hasFocus() && form.Speed->text() != QString::number(tag)) {
            return QStringLiteral("the speed entry shows \"%1\" without the focus, holding %2")
                .arg(form.Speed->text())
                .arg(tag);
        }
        static const QRegularExpression frame(QStringLiteral("^[0-9A-F]{2}/[0-9A-F]{2}$"));
        const QString shown = Shown(Panels(form));
        if (!frame.match(shown).hasMatch()) {
            return QStringLiteral("panel %1 is in no state of its own").arg(shown);
        }
        TListView* list = form.UsbListView;
        if (form.UsbTab->Tag != 0) {
            const int rows = list->rowCount();
            if (rows < 5) {
                return QStringLiteral("%1 rows listed").arg(rows);
            }
            for (int row = rows - 5; row < rows; ++row) {
                if (list->RowData(row).isValid()) {
                    return QStringLiteral("row %1 of the last five is not blank").arg(row);
                }
            }
        }
        // The window's choice is null or a record of the last scan, never one it freed.
        if (TCtlInfo* chosen = form.GetSelCtl()) {
            bool current = false;
            for (int32_t p = 0; Lumitf->GetCtl(p) != nullptr; ++p) {
                current = current || Lumitf->GetCtl(p) == chosen;
            }
            if (!current) {
                return QStringLiteral("the chosen record is not one of the last scan");
            }
        }
        return {};
    }

    // The modules plugged in, answering, with no switch held.
    bool Settle() {
        for (Module& module : modules_) {
            if (module.unplugged) {
                Plug(module);
            }
            if (module.hung) {
                Hang(module);
            }
            if (!module.process->Send("switches FF")) {
                return false;
            }
        }
        return true;
    }

    QStringList Log() const { return log_; }

private:
    int Draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <size_t N>
    size_t Pick(const std::array<double, N>& weights) {
        return std::discrete_distribution<size_t>(weights.begin(), weights.end())(random_);
    }

    void Log(const QString& what) {
        qDebug().noquote() << what;
        log_ << what;
    }

    Module& AnyModule() { return modules_[static_cast<size_t>(Draw(0, 1))]; }

    // The window, with its timer's ticks counted (a new one after the program started
    // again).
    TMainForm& Form() {
        TMainForm& form = rig_.Form();
        if (watched_ != &form) {
            watched_ = &form;
            QObject::connect(form.TimerSys, &QTimer::timeout, &form, [this] { ++ticks_; });
        }
        return form;
    }

    QWidget* Focus() {
        QWidget* focus = QApplication::focusWidget();
        return focus != nullptr ? focus : &Form();
    }

    void ClickTab(int index) {
        TMainForm& form = Form();
        Log(QStringLiteral("page %1").arg(index));
        QTabBar* bar = form.PageControl->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    }
    void ShowPage(QWidget* page) {
        TMainForm& form = Form();
        if (form.PageControl->currentWidget() != page) {
            ClickTab(form.PageControl->indexOf(page));
        }
    }

    // Row `row` when there is one, else the space below the rows (which holds the bottom
    // row instead when the rows fill the list).
    void DoubleClick(int row) {
        TMainForm& form = Form();
        ShowPage(form.UsbTab);
        TListView* list = form.UsbListView;
        if (row < list->rowCount()) {
            Log(QStringLiteral("double-click row %1").arg(row));
            list->scrollToItem(list->item(row, 0));
            test_support::DoubleClickRow(list, row);
            return;
        }
        Log(QStringLiteral("double-click below the rows"));
        QWidget* area = list->viewport();
        const QPoint bottom(area->width() / 2, area->height() - 2);
        QTest::mousePress(area, Qt::LeftButton, {}, bottom);
        QTest::mouseRelease(area, Qt::LeftButton, {}, bottom);
        QTest::mouseDClick(area, Qt::LeftButton, {}, bottom);
    }

    void ClickRow(int row) {
        TMainForm& form = Form();
        ShowPage(form.UsbTab);
        TListView* list = form.UsbListView;
        if (row >= list->rowCount()) {
            return;
        }
        Log(QStringLiteral("click row %1").arg(row));
        list->scrollToItem(list->item(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row, 0)).center());
    }

    void Send(Module& module, const QString& command) {
        Log(module.serial + QStringLiteral(": ") + command);
        (void)module.process->Send(command.toStdString());
    }

    void Switches(Module& module) {
        const int n = Draw(0, 7);
        const auto byte = static_cast<uint>(Draw(0, 255));
        switch (Draw(0, 3)) {
            case 0:
                Send(module, QStringLiteral("press %1").arg(n));
                break;
            case 1:
                Send(module, QStringLiteral("release %1").arg(n));
                break;
            case 2:
                Send(module, QStringLiteral("switches %1").arg(byte, 2, 16, QLatin1Char('0')));
                break;
            default:
                Send(module, QStringLiteral("switches FF"));
                break;
        }
    }

    void Plug(Module& module) {
        Send(module, module.unplugged ? QStringLiteral("plug") : QStringLiteral("unplug"));
        module.unplugged = !module.unplugged;
    }
    void Hang(Module& module) {
        Send(module, module.hung ? QStringLiteral("answer") : QStringLiteral("hang"));
        module.hung = !module.hung;
    }

    // Into the entry by the mouse or the keyboard, a text from the table or made up, and
    // out again by Tab, Shift+Tab, "Speed Set" or not at all (Enter stays in the entry).
    void SpeedText() {
        TMainForm& form = Form();
        ShowPage(form.StatusTab);
        TExEdit* speed = form.Speed;
        if (Draw(0, 1) == 0) {
            Log(QStringLiteral("click the speed entry"));
            QTest::mouseClick(speed, Qt::LeftButton, {}, speed->rect().center());
        } else {
            Log(QStringLiteral("Tab to the speed entry"));
            for (int tabs = 0; tabs < 5 && !speed->hasFocus(); ++tabs) {
                QTest::keyClick(Focus(), Qt::Key_Tab);
            }
        }
        QString text;
        if (Draw(0, 2) != 0) {
            text = QString::fromUtf8(kSpeedTexts[Draw(0, std::size(kSpeedTexts) - 1)]);
        } else {
            const int length = Draw(0, 12);
            for (int i = 0; i < length; ++i) {
                text += QLatin1Char(kSpeedAlphabet[Draw(0, sizeof kSpeedAlphabet - 2)]);
            }
        }
        if (Draw(0, 9) == 0) {
            text = QString(Draw(1, 2000), QLatin1Char('9'));
        }
        Log(QStringLiteral("type \"%1\"").arg(text.size() > 40 ? text.left(40) + "..." : text));
        Type(speed, text);
        switch (Draw(0, 5)) {
            case 0:
                Log(QStringLiteral("Tab"));
                QTest::keyClick(speed, Qt::Key_Tab);
                break;
            case 1:
                Log(QStringLiteral("Shift+Tab"));
                QTest::keyClick(speed, Qt::Key_Backtab);
                break;
            case 2:
                Log(QStringLiteral("Speed Set"));
                QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
                speedSet_ = true;
                break;
            case 3:
                Log(QStringLiteral("Enter"));
                QTest::keyClick(speed, Qt::Key_Return);
                break;
            case 4:
                Log(QStringLiteral("Ctrl+Enter"));
                QTest::keyClick(speed, Qt::Key_Return, Qt::ControlModifier);
                break;
            default:
                break;  // the next action moves the focus, or not
        }
    }

    // Lets the window run until its timer has ticked `ticks` more times (at once for 0).
    void RunOn(int ticks) {
        QCoreApplication::processEvents();
        const int until = ticks_ + ticks;
        (void)QTest::qWaitFor([&] { return ticks_ >= until; }, kLimitMs);
    }

    ModuleRig& rig_;
    std::vector<Module> modules_;
    std::mt19937 random_;
    QPointer<TMainForm> watched_;  // the window whose ticks are counted
    int ticks_ = 0;
    bool speedSet_ = false;  // "Speed Set" was clicked by the last action
    QStringList log_;
};

uint32_t Seed() {
    bool given = false;
    const uint value = qEnvironmentVariable("LUMBUS_E2E_SEED").toUInt(&given);
    return given ? value : std::random_device{}();
}

}  // namespace

class RandomActionsE2eTest : public QObject {
    Q_OBJECT

private slots:
    void randomActionsWhileCycling();
};

void RandomActionsE2eTest::randomActionsWhileCycling() {
    const uint32_t seed = Seed();
    const int seconds = e2e::Setting("LUMBUS_E2E_SECONDS", 8);
    qInfo("LUMBUS_E2E_SEED=%u LUMBUS_E2E_SECONDS=%d", seed, seconds);

    ModuleRig rig;
    QVERIFY(rig.Ready());
    std::vector<Module> modules;
    for (const char* serial : {"E2E-A", "E2E-B"}) {
        // One answers at the usual pace, the other at once: more passes, more hand-offs.
        const std::vector<std::string> latency =
            modules.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{"--latency-us", "0"};
        ModuleProcess* process = rig.AddModule(serial, latency);
        QVERIFY(process);
        modules.push_back({QString::fromLatin1(serial), process});
    }
    ModuleProcess& first = *modules.front().process;
    User user(rig, modules, seed);

    // Cycling before the first action.
    test_support::DoubleClickRow(rig.UsbPage(), 0);
    QVERIFY(NextEvent(first, "open"));
    QVERIFY(LedRuns(first).BeginWith({0xFF, 0xFE}));

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int actions = 0;
    while (std::chrono::steady_clock::now() < end) {
        user.Act();
        ++actions;
        const QString problem = user.Problem();
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("seed %1, after action %2: %3")
                                                   .arg(seed)
                                                   .arg(actions)
                                                   .arg(problem)));
    }
    qInfo("%d actions", actions);

    // The program still answers: a call posted to it runs.
    TMainForm& form = rig.Form();
    bool answered = false;
    QMetaObject::invokeMethod(
        &form, [&answered] { answered = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(answered, kLimitMs);

    // A scan and a double-click on the first module's row bring the cycle back: with the
    // modules plugged in (one plugged in again takes a moment to attach) and answering, its
    // LEDs follow its SW0 and then run mode 0 from it. ("Speed Set" is no such check: a
    // Start that overlaps a pass in progress may lose its start frame and keep the mode.)
    QVERIFY(user.Settle());
    while (first.Next("", std::chrono::milliseconds{0})) {
    }
    TListView* list = rig.UsbPage();
    const bool opened = QTest::qWaitFor(
        [&] {
            QTest::mouseClick(form.UsbScanBtn, Qt::LeftButton);
            const int row = test_support::RowOfSerial(list, modules.front().serial);
            if (row < 0) {
                return false;
            }
            list->scrollToItem(list->item(row, 0));
            test_support::DoubleClickRow(list, row);
            const TCtlInfo* open = Lumitf->GetSelCtl();
            return Lumitf->GetHandle() != nullptr && open != nullptr &&
                   modules.front().serial == QLatin1String(open->SerialNumber);
        },
        kLimitMs);
    QVERIFY2(opened, "the first module does not open");
    QVERIFY(NextEvent(first, "open"));
    form.PageControl->setCurrentWidget(form.StatusTab);
    const Panels panels(form);
    QTRY_VERIFY_WITH_TIMEOUT(Shown(panels).endsWith(QLatin1String("/00")), kLimitMs);
    LedRuns leds(first);
    QVERIFY(first.Send("press 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Shown(panels), FrameText(0x01, 0x01), kLimitMs);
    QVERIFY(first.Send("release 0"));
    QVERIFY2(leds.Contain({0x01, 0x02, 0x04}), leds.Text());

    QCOMPARE(rig.StopModules(), QString());
}

QTEST_MAIN(RandomActionsE2eTest)
#include "random_actions_e2e_test.moc"
