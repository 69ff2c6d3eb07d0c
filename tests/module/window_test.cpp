// The window of lumbus-module, offscreen: the program in window mode, and the window with
// a real module core behind it.
#include <signal.h>
#include <stdlib.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "ModuleCore.h"
#include "ModuleProcess.h"
#include "ModuleWindow.h"
#include "backend.h"
#include "deadline.h"
#include "lumbus/d2xx.h"
#include "temp_folder.h"

namespace {

using lumbus_module::ModuleCore;
using lumbus_module::ModuleEvent;
using lumbus_module::ModuleProcess;
using lumbus_module::ModuleWindow;

using test_support::kLimitMs;

// A private module folder, which the driver of this process looks in.
class Folder : public module_test::TempFolder {
public:
    // The base class has made the folder by the time this body runs, so Path() can be used. The
    // variable is set before the back end is created, so the new one can find the folder however
    // early it looks. SetBackends then puts it in place of those the driver had.
    Folder() {
        ::setenv("LUMBUS_MODULE_DIR", Path().c_str(), 1);
        d2xx::SetBackends({d2xx::MakeVirtualBackend()});
    }
    // Runs before the base class's destructor, so the back end used by the test is replaced before
    // TempFolder ends.
    ~Folder() { d2xx::SetBackends({d2xx::MakeVirtualBackend()}); }
};

FT_HANDLE OpenBySerial(const char* serial) {
    FT_HANDLE handle = nullptr;
    // FT_OpenEx takes a pointer to non-const, so the serial number is copied into a buffer of its
    // own.
    std::string text = serial;
    if (FT_OpenEx(text.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
        return nullptr;
    }
    FT_SetTimeouts(handle, static_cast<uint32_t>(kLimitMs), 0);  // answers come, however late
    return handle;
}

// Sends one LED byte and waits for the switch byte that answers it. A read that times out still
// returns FT_OK, so only the count shows whether the answer came. A failed write skips the read.
bool Exchange(FT_HANDLE handle, uint8_t led, uint8_t* in) {
    uint32_t count = 0;
    return FT_Write(handle, &led, 1, &count) == FT_OK && FT_Read(handle, in, 1, &count) == FT_OK &&
           count == 1;
}

}  // namespace

// QTest runs each private slot as a test of its own, so each one builds its own window, core or
// process and shares nothing through members.
class ModuleWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The program in window mode attaches, answers and detaches on SIGTERM.
    void programRunsOffscreen() {
        Folder folder;
        QVERIFY(!folder.Path().empty());
        ModuleProcess module;  // inherits QT_QPA_PLATFORM=offscreen
        QVERIFY(module.Start({"--serial", "WIN-1"}, folder.Path()));
        // Waits until the module says it is attached; opening it earlier could fail simply because
        // it is not there yet.
        QCOMPARE(module.Next("attached "), std::optional<std::string>("attached WIN-1"));
        const FT_HANDLE handle = OpenBySerial("WIN-1");
        QVERIFY(handle != nullptr);
        uint8_t in = 0;
        QVERIFY(Exchange(handle, 0x81, &in));
        // No switch is pressed, and a switch that is up reads as 1.
        QCOMPARE(in, uint8_t{0xFF});
        QVERIFY(module.Next("led 81 "));
        // Sent while the handle is still open, so the module has to detach and exit with 0 in the
        // middle of a session.
        module.Signal(SIGTERM);
        QVERIFY(module.Next("detached"));
        QCOMPARE(module.WaitExit(), std::optional<int>(0));
    }

    void switchesFollowMouseAndKeys() {
        // Never started: only its switch state is needed. Declared before the window, so it
        // outlives the lambdas that refer to it.
        ModuleCore core({}, {});
        ModuleWindow window(QStringLiteral("S"), QStringLiteral("D"));
        // The window reports a switch number and the core takes a mask, so switch 3 becomes 0x08.
        connect(&window, &ModuleWindow::SwitchPressed,
                [&core](int n) { core.Press(static_cast<uint8_t>(1u << n)); });
        connect(&window, &ModuleWindow::SwitchReleased,
                [&core](int n) { core.Release(static_cast<uint8_t>(1u << n)); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::mousePress(window.SwitchButton(3), Qt::LeftButton);
        // Pressing clears a bit: 0xFF without 0x08 is 0xF7, and key 5 then takes away 0x20,
        // leaving 0xD7. Each release must give back its own bit only, hence 0xDF while key 5 is
        // still down.
        QCOMPARE(core.Switches(), uint8_t{0xF7});
        QTest::keyPress(&window, Qt::Key_5);
        QCOMPARE(core.Switches(), uint8_t{0xD7});
        QVERIFY(window.SwitchButton(5)->isDown());
        QTest::mouseRelease(window.SwitchButton(3), Qt::LeftButton);
        QCOMPARE(core.Switches(), uint8_t{0xDF});
        QTest::keyRelease(&window, Qt::Key_5);
        QCOMPARE(core.Switches(), uint8_t{0xFF});
        QVERIFY(!window.SwitchButton(5)->isDown());

        QTest::keyPress(&window, Qt::Key_8);  // not a switch
        QCOMPARE(core.Switches(), uint8_t{0xFF});
        // SW7 at the left, SW0 at the right.
        QVERIFY(window.SwitchButton(7)->x() < window.SwitchButton(6)->x());
        QVERIFY(window.SwitchButton(1)->x() < window.SwitchButton(0)->x());
    }

    // LED bytes from a program light the window's LEDs, through the module's I/O thread.
    void ledsShowTheLastByte() {
        Folder folder;
        lumbus_module::ModuleOptions options;
        options.serial = "WIN-2";
        // Declared before the core, whose handler refers to it, so the window is destroyed last.
        ModuleWindow window(QStringLiteral("WIN-2"), QStringLiteral("D"));
        ModuleCore core(options, [&window](const ModuleEvent& event) { window.PostEvent(event); });
        std::string error;
        QVERIFY2(core.Start(&error), error.c_str());
        window.show();
        // The QTRY macros run the event loop while they wait, so changes handed over from the I/O
        // thread can reach the window.
        QTRY_COMPARE_WITH_TIMEOUT(window.StatusText(), QStringLiteral("接続済み: プログラム待ち"),
                                  kLimitMs);

        const FT_HANDLE handle = OpenBySerial("WIN-2");
        QVERIFY(handle != nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(window.StatusText(), QStringLiteral("プログラムがオープン中"),
                                  kLimitMs);
        uint8_t in = 0;
        QVERIFY(Exchange(handle, 0x81, &in));
        // The answer can arrive before the window has caught up, so the LEDs are polled. 0x81 is
        // bits 7 and 0.
        QTRY_VERIFY_WITH_TIMEOUT(window.LedLit(7) && window.LedLit(0), kLimitMs);
        for (int n = 1; n < 7; ++n) {
            QVERIFY(!window.LedLit(n));
        }
        QVERIFY(Exchange(handle, 0x02, &in));
        // Asks for LED 7 dark as well as LED 1 lit, so what remains of 0x81 cannot pass for the
        // new byte.
        QTRY_VERIFY_WITH_TIMEOUT(window.LedLit(1) && !window.LedLit(7), kLimitMs);
        QCOMPARE(FT_Close(handle), FT_OK);
        core.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(window.StatusText(), QStringLiteral("切断"), kLimitMs);
    }
};

QTEST_MAIN(ModuleWindowTest)
#include "window_test.moc"
