// The thread class: suspended creation, stop request, and the hand-off to the UI thread
// (this test's main thread), with and without a running Qt event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Thread.h"

namespace {

// A thread whose body is a function; it waits for the stop request with a wake-up.
class FnThread : public TThread {
public:
    explicit FnThread(std::function<void(FnThread&)> body)
        : TThread(true), body_(std::move(body)) {}
    ~FnThread() override {
        Terminate();
        WaitFor();
    }

    void WaitForStopRequest() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return Terminated(); });
    }

protected:
    void Execute() override { body_(*this); }
    void TerminatedSet() override {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

private:
    std::function<void(FnThread&)> body_;
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A body that hands off until the stop request, counting the hand-offs and noting any that
// ran off the UI thread; `onServed` runs inside each with the new count.
struct HandOffCounter {
    std::atomic<int> served{0};
    std::atomic<bool> wrongThread{false};
    std::function<void(int)> onServed;

    void Body(FnThread& self) {
        while (!self.Terminated()) {
            TThread::Synchronize([this] {
                wrongThread = wrongThread || !TThread::IsMainThread();
                const int count = ++served;
                if (onServed) {
                    onServed(count);
                }
            });
        }
    }
};

TEST(Thread, SynchronizeOnTheUiThreadRunsAtOnce) {
    ASSERT_TRUE(TThread::IsMainThread());
    bool ran = false;
    TThread::Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(TThread::CheckSynchronize()) << "nothing was queued";
}

TEST(Thread, SuspendedBodyRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    FnThread t([&](FnThread&) { ran = true; });
    EXPECT_FALSE(t.Finished());
    t.WaitFor();  // never resumed: returns at once
    EXPECT_FALSE(ran);
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(t.Finished());
}

TEST(Thread, StopRequestWakesTheBody) {
    FnThread t([](FnThread& self) { self.WaitForStopRequest(); });
    t.Resume();
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Terminated());
    EXPECT_TRUE(t.Finished());
}

// No event loop at all: WaitFor on the UI thread serves the hand-offs of a body that keeps
// handing off until it sees the stop request, so ending it cannot deadlock.
TEST(Thread, WaitForServesHandOffsWithoutAnEventLoop) {
    HandOffCounter counter;
    std::atomic<int>& served = counter.served;
    FnThread t([&](FnThread& self) { counter.Body(self); });
    t.Resume();
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_FALSE(counter.wrongThread);
    // The body may have seen the stop request before its first hand-off; start one that
    // certainly hands off before it can end.
    std::atomic<int> before = served.load();
    FnThread second([&](FnThread&) {
        for (int i = 0; i < 50; ++i) {
            TThread::Synchronize([&] { ++served; });
        }
    });
    second.Resume();
    second.WaitFor();
    EXPECT_EQ(served.load(), before + 50);
}

// With an event loop, hand-offs run from it; after the loop has returned, WaitFor still
// serves the body's last hand-offs.
TEST(Thread, HandOffsRunInTheEventLoopAndAfterIt) {
    int argc = 1;
    char name[] = "thread_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    HandOffCounter counter;
    std::atomic<int>& served = counter.served;
    counter.onServed = [](int count) {
        if (count == 20) {
            QCoreApplication::quit();  // the loop ends while the body still hands off
        }
    };
    FnThread t([&](FnThread& self) { counter.Body(self); });
    t.Resume();
    QTimer guard;  // a broken hand-off must fail the test, not hang it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &app, [] { QCoreApplication::exit(1); });
    guard.start(30000);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_GE(served.load(), 20);

    const int atLoopEnd = served.load();
    TThread::Synchronize([] {});  // still on the UI thread: runs at once
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    EXPECT_GE(served.load(), atLoopEnd);
    EXPECT_FALSE(counter.wrongThread);
}

}  // namespace
