#include "Thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// The thread that ran static initialisation is the one that runs main(): the UI thread.
const std::thread::id g_mainThreadId = std::this_thread::get_id();

struct SyncRequest {
    const std::function<void()>* method;
    bool done = false;
};

// Hand-offs waiting for the UI thread. One lock for the queue, the requests' done flags
// and the UI thread's wake-up in WaitFor.
struct SyncQueue {
    std::mutex mutex;
    std::condition_variable uiWake;    // the UI thread in WaitFor: a request or an end
    std::condition_variable doneWake;  // requesters: their request has run
    std::deque<SyncRequest*> pending;
};

SyncQueue& Queue() {
    static SyncQueue queue;
    return queue;
}

}  // namespace

TThread::TThread(bool CreateSuspended) {
    if (!CreateSuspended) {
        Resume();
    }
}

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Resume() {
    if (started_) {
        return;
    }
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void TThread::Terminate() {
    terminated_.store(true, std::memory_order_release);
    TerminatedSet();
}

void TThread::Run() {
    Execute();
    SyncQueue& q = Queue();
    {
        std::lock_guard lock(q.mutex);
        finished_.store(true, std::memory_order_release);
    }
    q.uiWake.notify_all();
}

void TThread::WaitFor() {
    if (!started_ || !thread_.joinable()) {
        return;
    }
    if (IsMainThread()) {
        SyncQueue& q = Queue();
        for (;;) {
            {
                std::unique_lock lock(q.mutex);
                q.uiWake.wait(lock, [&] { return Finished() || !q.pending.empty(); });
                if (Finished()) {
                    break;
                }
            }
            CheckSynchronize();
        }
        // Hand-offs of other threads that arrived meanwhile stay for the event loop.
    }
    thread_.join();
}

size_t TThread::PendingSynchronize(std::chrono::milliseconds wait) {
    SyncQueue& q = Queue();
    std::unique_lock lock(q.mutex);
    q.uiWake.wait_for(lock, wait, [&] { return !q.pending.empty(); });
    return q.pending.size();
}

bool TThread::IsMainThread() {
    return std::this_thread::get_id() == g_mainThreadId;
}

void TThread::Synchronize(const std::function<void()>& method) {
    if (IsMainThread()) {
        method();
        return;
    }
    SyncQueue& q = Queue();
    SyncRequest request{&method};
    {
        std::lock_guard lock(q.mutex);
        q.pending.push_back(&request);
    }
    q.uiWake.notify_all();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    }
    std::unique_lock lock(q.mutex);
    q.doneWake.wait(lock, [&] { return request.done; });
}

bool TThread::CheckSynchronize(std::chrono::milliseconds timeout) {
    SyncQueue& q = Queue();
    std::deque<SyncRequest*> batch;
    {
        std::unique_lock lock(q.mutex);
        q.uiWake.wait_for(lock, timeout, [&] { return !q.pending.empty(); });
        batch.swap(q.pending);
    }
    for (SyncRequest* request : batch) {
        (*request->method)();
        {
            std::lock_guard lock(q.mutex);
            request->done = true;
        }
    }
    if (!batch.empty()) {
        q.doneWake.notify_all();
    }
    return !batch.empty();
}
