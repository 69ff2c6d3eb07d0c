// SIGTERM and SIGINT in the program's process, with a real module open: the handler that
// the entry point installs ends the event loop as the close box does, also from inside a
// message box, and the window's destroy handler then closes the module. The signal goes
// to this thread, which blocks it (EndingSignals), so the signalfd takes it and no other
// thread of the test can die of it.
#include <pthread.h>
#include <signal.h>

#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <string>

#include "Application.h"
#include "Lumbus_trd.h"
#include "Main_Form.h"
#include "ending_signals.h"
#include "list_clicks.h"
#include "module_rig.h"

namespace {

using lumbus_module::ModuleProcess;
using test_support::kLimitMs;
using test_support::ModuleRig;
using test_support::NextEvent;

// Runs the application's event loop as the entry point does; whether it ended by itself
// before the limit (past it, the loop is ended from here and the test fails).
bool RunLoop() {
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&late] {
        late = true;
        QCoreApplication::exit(1);
    });
    limit.start(kLimitMs);
    const int code = QApplication::exec();
    return !late && code == 0;
}

}  // namespace

class EndingSignalsTest : public QObject {
    Q_OBJECT

private slots:
    void endsWithTheModuleClosed_data();
    void endsWithTheModuleClosed();
    void endsFromInsideAMessageBox();
};

void EndingSignalsTest::endsWithTheModuleClosed_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void EndingSignalsTest::endsWithTheModuleClosed() {
    QFETCH(int, signal);

    lumbus_posix::EndingSignals ending("ending_signals_test");
    QVERIFY(ending.Valid());
    ModuleRig rig;
    QVERIFY(rig.Ready());
    ModuleProcess* module = rig.AddModule("SIG-1");
    QVERIFY(module != nullptr);
    test_support::DoubleClickRow(rig.UsbPage(), 0);
    QVERIFY(NextEvent(*module, "open"));
    TMainForm& form = rig.Form();
    QTRY_VERIFY_WITH_TIMEOUT(form.Worker()->IsRunning(), kLimitMs);

    int endings = 0;
    ending.Watch([&form, &endings] {
        ++endings;
        TApplication::EndLikeTheCloseBox(&form);
    });
    // Sent once the loop runs, as a desktop's would come at any moment.
    QTimer::singleShot(0, [signal] { pthread_kill(pthread_self(), signal); });
    QVERIFY2(RunLoop(), "the loop did not end");
    QCOMPARE(endings, 1);
    QVERIFY(!form.isVisible());
    // The loop has ended with the module still open: the destroy handler closes it.
    for (const std::string& line : module->Lines()) {
        QVERIFY2(line != "close", "closed before the window's destroy handler ran");
    }
    rig.DestroyForm();  // as the program exits
    QVERIFY(NextEvent(*module, "close"));
    QCOMPARE(rig.StopModules(), QString());
}

// A message box open (modal, in a loop of its own) when the signal comes: both loops end.
void EndingSignalsTest::endsFromInsideAMessageBox() {
    lumbus_posix::EndingSignals ending("ending_signals_test");
    QVERIFY(ending.Valid());
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    ending.Watch([&form] { TApplication::EndLikeTheCloseBox(&form); });

    bool boxReturned = false;
    QTimer::singleShot(0, &form, [&form, &boxReturned] {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("box"), QStringLiteral("text"),
                        QMessageBox::Ok, &form);
        QTimer::singleShot(0, &box, [] { pthread_kill(pthread_self(), SIGTERM); });
        box.exec();
        boxReturned = true;
    });
    QVERIFY2(RunLoop(), "the loop did not end");
    QVERIFY(boxReturned);
    QVERIFY(!form.isVisible());
}

QTEST_MAIN(EndingSignalsTest)
#include "ending_signals_test.moc"
