#include "window_driver.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QTest>
#include <QTimer>

#include "Lumbus_trd.h"
#include "list_clicks.h"

namespace e2e_bench {

namespace {

// Lets the window's own events (paint, activation, focus) wake a wait as hand-offs do.
class FormEvents : public QObject {
public:
    explicit FormEvents(std::function<void(QEvent::Type)> seen) : seen_(std::move(seen)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        seen_(event->type());
        return false;
    }

private:
    std::function<void(QEvent::Type)> seen_;
};

}  // namespace

void RunLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool ShowAndWaitPainted(QWidget& window, Clock::time_point* painted) {
    QEventLoop loop;
    bool done = false;
    bool queued = false;
    // The first paint event starts the painting of the whole window; a call queued from it
    // runs once that pass has painted every control.
    FormEvents paints([&](QEvent::Type type) {
        if (type == QEvent::Paint && !queued) {
            queued = true;
            QMetaObject::invokeMethod(
                &loop,
                [&] {
                    *painted = Clock::now();
                    done = true;
                    loop.quit();
                },
                Qt::QueuedConnection);
        }
    });
    window.installEventFilter(&paints);
    window.show();
    window.activateWindow();
    QTimer::singleShot(kLimit, &loop, &QEventLoop::quit);
    loop.exec();
    window.removeEventFilter(&paints);
    return done;
}

WindowDriver::WindowDriver() : form_(std::make_unique<TMainForm>()) {
    MainForm = form_.get();
    // The worker is already resumed, but it reads its hand-off target only once a module is
    // open, and the open (on this thread, later) publishes this assignment to it.
    TLumtrd* worker = form_->Worker();
    worker->onDisplay = [this, show = worker->onDisplay] {
        show();
        ++passes_;
        lastPass_ = Clock::now();
        if (onPass_) {
            onPass_();
        }
    };
}

WindowDriver::~WindowDriver() {
    form_.reset();
    MainForm = nullptr;
}

bool WindowDriver::WaitUntil(const std::function<bool()>& done) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    bool met = false;
    const auto check = [&] {
        if (!met && done()) {
            met = true;
            loop.quit();
        }
    };
    onPass_ = check;
    FormEvents events([&check](QEvent::Type) { check(); });
    form_->installEventFilter(&events);
    QTimer::singleShot(kLimit, &loop, &QEventLoop::quit);
    loop.exec();
    form_->removeEventFilter(&events);
    onPass_ = nullptr;
    return met;
}

bool WindowDriver::ShowAndWaitPainted(Clock::time_point* painted) {
    return e2e_bench::ShowAndWaitPainted(*form_, painted) &&
           WaitUntil([] { return QApplication::activeWindow() != nullptr; });
}

bool WindowDriver::OpenFirstModule() {
    TMainForm& form = *form_;
    form.PageControl->setCurrentWidget(form.UsbTab);  // its first showing scans
    if (form.UsbListView->rowCount() == 0 || form.UsbListView->RowData(0).isNull()) {
        return false;
    }
    test_support::DoubleClickRow(form.UsbListView, 0);
    form.PageControl->setCurrentWidget(form.StatusTab);  // where the panels mirror the module
    // The timer starts the cycle within 50 ms of the open.
    const uint64_t before = passes_;
    return WaitPasses(before + 2);
}

bool WindowDriver::SetSpeed(int milliseconds) {
    TMainForm& form = *form_;
    form.Speed->setFocus(Qt::TabFocusReason);
    // Entering the entry selects its text, and again once the entry's own events have run.
    QCoreApplication::processEvents();
    if (!form.Speed->hasFocus() || form.Speed->selectedText() != form.Speed->text()) {
        return false;
    }
    QTest::keyClicks(form.Speed, QString::number(milliseconds));
    QTest::keyClick(form.Speed, Qt::Key_Tab);  // leaving the entry validates it
    QTest::mouseClick(form.SpdSetBtn, Qt::LeftButton);
    return form.Speed->Tag == milliseconds && form.Worker()->Interval.load() == milliseconds;
}

bool WindowDriver::WaitPasses(uint64_t count) {
    return WaitUntil([this, count] { return passes_ >= count; });
}

bool WindowDriver::WaitQuiet(std::chrono::milliseconds quiet) {
    QEventLoop loop;
    bool met = false;
    QTimer silence;
    silence.setSingleShot(true);
    silence.setTimerType(Qt::PreciseTimer);
    silence.setInterval(quiet);
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] {
        met = true;
        loop.quit();
    });
    onPass_ = [&silence] { silence.start(); };
    silence.start();
    QTimer::singleShot(kLimit, &loop, &QEventLoop::quit);
    loop.exec();
    onPass_ = nullptr;
    return met;
}

Clock::duration WindowDriver::End() {
    const auto click = Clock::now();
    QTest::mouseClick(form_->ExitBtn, Qt::LeftButton);
    form_.reset();
    MainForm = nullptr;
    return Clock::now() - click;
}

}  // namespace e2e_bench
