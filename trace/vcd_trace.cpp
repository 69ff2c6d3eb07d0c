#include "vcd_trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace lumbus_trace {

namespace {

using lumbus_posix::UniqueFd;

// Changes that come fast are gathered: woken by a change less than this after its last
// write, the writer waits this long for those that follow (unless the buffer fills to half,
// a Flush or the Stop comes first) and writes them together. So a program that exchanges
// at full speed pays one write for many exchanges, and its file lags by at most this much
// (what is lost when it is killed); a change after a pause is written at once.
constexpr std::chrono::milliseconds kGather{1};

// One byte seen: 16 bytes.
struct Change {
    Clock::time_point at;
    int16_t scope = 0;
    Line line = Line::Leds;
    uint8_t byte = 0;
};

std::string SystemText(int error) {
    return std::strerror(error);
}

// Writes all of `text` at the file's offset, or at `offset` when it is not negative; false
// with errno set when a write fails.
bool WriteAll(int fd, std::string_view text, off_t offset = -1) {
    while (!text.empty()) {
        const ssize_t wrote = offset < 0 ? ::write(fd, text.data(), text.size())
                                         : ::pwrite(fd, text.data(), text.size(), offset);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
        offset = offset < 0 ? offset : offset + wrote;
    }
    return true;
}

std::string LocalDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    }
    return text;
}

void ToStandardError(const std::string& text) {
    const std::string line = text + "\n";
    // One write, so that the line is not mixed with the program's own output.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

struct VcdTrace::Core {
    // Fixed at the start.
    std::string path;
    UniqueFd fd;  // written by the writer thread alone; closed in a child made by fork
    bool seekable = false;
    Clock::time_point begin;
    std::function<void(const std::string&)> report;

    // The writer thread's own.
    off_t end = 0;                            // the end of the last whole record in the file
    uint64_t lastMicros = 0;                  // the last time line written
    Clock::time_point lastWrite;              // when the last changes were written
    std::array<uint8_t, 2 * kScopes> bits{};  // the wires' values by scope and line
    std::array<bool, 2 * kScopes> known{};    // a value has been written

    std::mutex mutex;                  // guards everything below
    std::condition_variable wake;      // the writer waits on it for work
    std::condition_variable progress;  // Flush and Stop wait on it for the writer
    std::vector<Change> ring;          // the buffer: `count` changes from `head` on
    std::size_t head = 0;
    std::size_t count = 0;
    Clock::time_point latest;  // the latest time recorded: the buffer is in order
    uint64_t recorded = 0;     // changes recorded, the dropped ones too
    uint64_t done = 0;         // of them, those written (or dropped)
    uint64_t dropped = 0;      // dropped since the writer last took the buffer
    uint64_t droppedAll = 0;
    std::vector<std::string> names;  // the scopes' names, in order
    std::size_t declared = 0;        // scopes taken by the writer
    std::size_t declaredDone = 0;    // scopes in the header
    bool fullReported = false;       // the report that all rooms are taken was made
    bool writerWaiting = false;      // for a change: the first one wakes it
    bool gathering = false;          // for more changes: half a buffer, a Flush or Stop wake it
    bool flushWanted = false;
    bool stopping = false;
    bool finished = false;  // the writer has done its last write and leaves
    bool failed = false;
    bool forked = false;  // this is a child made by fork: the writer is in the parent

    void Report(const std::string& text) const {
        if (report) {
            report(text);
        } else {
            ToStandardError(text);
        }
    }
};

namespace {

using Core = VcdTrace::Core;

// The cores of the traces alive in this process, for fork: the child must not find a lock
// held by a thread that it does not have, nor write into its parent's file.
std::mutex& CoresMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::vector<Core*>& Cores() {
    static auto* const cores = new std::vector<Core*>;
    return *cores;
}

void BeforeFork() {
    CoresMutex().lock();
    for (Core* core : Cores()) {
        core->mutex.lock();
    }
}
void AfterForkInParent() {
    for (Core* core : Cores()) {
        core->mutex.unlock();
    }
    CoresMutex().unlock();
}
void AfterForkInChild() {
    for (Core* core : Cores()) {
        core->forked = true;
        core->finished = true;
        core->fd.Reset();
        core->mutex.unlock();
    }
    CoresMutex().unlock();
}

void Register(Core* core) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
    std::lock_guard lock(CoresMutex());
    Cores().push_back(core);
}

void Unregister(Core* core) {
    std::lock_guard lock(CoresMutex());
    std::erase(Cores(), core);
}

std::string Seconds(Clock::duration since) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(since).count());
    return text;
}

// Writes `text` as whole records; on a failure takes back what part of it went in, reports
// and returns false.
bool WriteRecords(Core& core, const std::string& text, Clock::time_point at) {
    if (text.empty()) {
        return true;
    }
    if (WriteAll(core.fd.Get(), text)) {
        core.end += static_cast<off_t>(text.size());
        return true;
    }
    const int error = errno;
    if (core.seekable) {
        // Freeing blocks works on a full disk too; the file ends at a record again.
        [[maybe_unused]] const int ignored = ::ftruncate(core.fd.Get(), core.end);
        ::lseek(core.fd.Get(), core.end, SEEK_SET);
    }
    core.Report("the trace " + core.path + " stopped at " + Seconds(at - core.begin) +
                " s: " + SystemText(error) +
                "; it holds what came before, and the exchanges go on untraced");
    return false;
}

// Microseconds since the trace began.
uint64_t Micros(const Core& core, Clock::time_point at) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(at - core.begin).count());
}

// Turns `batch` into records: a time line where the time moves, then a line for each wire
// that changed. A byte that changes no wire writes nothing.
std::string Records(Core& core, const std::vector<Change>& batch) {
    std::string text;
    for (const Change& change : batch) {
        const std::size_t index =
            static_cast<std::size_t>(change.scope) * 2 + (change.line == Line::Switches ? 1 : 0);
        const uint8_t bits = WireBits(change.line, change.byte);
        const uint8_t changed =
            core.known[index] ? static_cast<uint8_t>(bits ^ core.bits[index]) : uint8_t{0xFF};
        core.known[index] = true;
        core.bits[index] = bits;
        if (changed == 0) {
            continue;
        }
        const uint64_t micros = std::max(core.lastMicros, Micros(core, change.at));
        if (micros != core.lastMicros) {
            AppendTime(&text, micros);
            core.lastMicros = micros;
        }
        AppendChanges(&text, change.scope, change.line, bits, changed);
    }
    if (!text.empty()) {
        // A time after the last changes, so that a reader gives them a length (sigrok
        // samples nothing at the file's last time) also when nothing more comes.
        AppendTime(&text, ++core.lastMicros);
    }
    return text;
}

void RunWriter(const std::shared_ptr<Core>& shared) {
    Core& core = *shared;
    std::vector<Change> batch;
    std::vector<std::pair<int, std::string>> scopes;
    std::unique_lock lock(core.mutex);
    for (;;) {
        while (core.count == 0 && core.dropped == 0 && core.declared == core.names.size() &&
               !core.stopping) {
            core.writerWaiting = true;
            core.wake.wait(lock);
        }
        core.writerWaiting = false;
        if (!core.stopping && !core.flushWanted && Clock::now() - core.lastWrite < kGather) {
            core.gathering = true;
            core.wake.wait_for(lock, kGather, [&] {
                return core.stopping || core.flushWanted || core.count >= core.ring.size() / 2;
            });
            core.gathering = false;
        }
        core.flushWanted = false;
        batch.clear();
        for (std::size_t i = 0; i < core.count; ++i) {
            batch.push_back(core.ring[(core.head + i) % core.ring.size()]);
        }
        core.head = 0;
        core.count = 0;
        const uint64_t dropped = std::exchange(core.dropped, 0);
        const bool firstDrop = dropped > 0 && core.droppedAll == 0;
        core.droppedAll += dropped;
        scopes.clear();
        for (; core.declared < core.names.size(); ++core.declared) {
            scopes.emplace_back(static_cast<int>(core.declared), core.names[core.declared]);
        }
        const bool last = core.stopping;  // nothing more comes after Stop
        const uint64_t droppedAll = core.droppedAll;
        lock.unlock();

        bool ok = true;
        const Clock::time_point now = Clock::now();
        for (const auto& [scope, name] : scopes) {
            if (!WriteAll(core.fd.Get(), ScopeText(scope, name),
                          static_cast<off_t>(ScopeOffset(scope)))) {
                const int error = errno;
                core.Report("the trace " + core.path + " stopped: the scope of " + name +
                            " could not be written: " + SystemText(error) +
                            "; the exchanges go on untraced");
                ok = false;
                break;
            }
        }
        std::string text = ok ? Records(core, batch) : std::string();
        if (ok && last) {
            const uint64_t micros = Micros(core, now);
            if (micros > core.lastMicros) {
                AppendTime(&text, micros);  // the last values hold until the end
                core.lastMicros = micros;
            }
        }
        ok = ok && WriteRecords(core, text, now);
        if (!text.empty()) {
            core.lastWrite = Clock::now();
        }
        if (firstDrop) {
            core.Report("the trace " + core.path +
                        " cannot keep up with the exchanges: " + "changes from " +
                        Seconds(now - core.begin) + " s on are left out in places");
        }
        if (last && droppedAll > 0) {
            core.Report("the trace " + core.path + " left out " + std::to_string(droppedAll) +
                        " changes in all");
        }

        lock.lock();
        core.done += batch.size() + dropped;
        core.declaredDone += scopes.size();
        if (!ok) {
            core.failed = true;
        }
        if (!ok || last) {
            core.finished = true;
            core.progress.notify_all();
            return;
        }
        core.progress.notify_all();
    }
}

}  // namespace

VcdTrace::VcdTrace(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::unique_ptr<VcdTrace> VcdTrace::Start(const std::string& path, Options options,
                                          std::string* error) {
    // Not blocking: a pipe with no reader fails at once rather than holding the opening
    // thread. Not inherited by programs this one starts.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd.Valid()) {
        *error = SystemText(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        *error = SystemText(errno);
        return nullptr;
    }
    const bool regular = S_ISREG(status.st_mode);
    if (regular) {
        // Another program's trace in the same file keeps it; the lock goes with the last
        // descriptor of this opening, so also when the program ends in any way.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK ? "another program is writing a trace into it"
                                          : SystemText(errno);
            return nullptr;
        }
        if (::ftruncate(fd.Get(), 0) != 0) {
            *error = SystemText(errno);
            return nullptr;
        }
    }
    const std::string header = HeaderText(options.origin, LocalDate());
    if (!WriteAll(fd.Get(), header)) {
        *error = SystemText(errno);
        if (regular) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd.Get(), 0);
        }
        return nullptr;
    }

    auto core = std::make_shared<Core>();
    core->path = path;
    core->fd = std::move(fd);
    core->seekable = regular;
    core->begin = Clock::now();
    core->latest = core->begin;
    core->report = std::move(options.report);
    core->end = static_cast<off_t>(header.size());
    core->ring.resize(std::max<std::size_t>(options.capacity, 1));
    Register(core.get());

    // The writer takes no signal meant for the program (it would end the program where the
    // program reads its signals from a descriptor, as the window and lumbus do).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    std::unique_ptr<VcdTrace> trace(new VcdTrace(core));
    try {
        trace->thread_ = std::thread(RunWriter, core);
    } catch (const std::system_error& failure) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        Unregister(core.get());
        *error = failure.what();
        return nullptr;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return trace;
}

VcdTrace::~VcdTrace() {
    Stop(kStopLimit);
    Unregister(core_.get());
}

Clock::time_point VcdTrace::Begin() const {
    return core_->begin;
}

int VcdTrace::Scope(std::string_view name) {
    const std::string scopeName = ScopeName(name);
    bool full = false;
    int scope = -1;
    {
        std::lock_guard lock(core_->mutex);
        const auto found = std::find(core_->names.begin(), core_->names.end(), scopeName);
        if (found != core_->names.end()) {
            return static_cast<int>(found - core_->names.begin());
        }
        if (core_->forked || core_->stopping || core_->failed) {
            return -1;
        }
        if (core_->names.size() == static_cast<std::size_t>(kScopes)) {
            full = !std::exchange(core_->fullReported, true);
        } else {
            scope = static_cast<int>(core_->names.size());
            core_->names.push_back(scopeName);
            if (core_->writerWaiting) {
                core_->writerWaiting = false;
                core_->wake.notify_one();
            }
        }
    }
    if (full) {
        core_->Report("the trace " + core_->path + " has room for " + std::to_string(kScopes) +
                      " modules: " + scopeName + " and those after it are not traced");
    }
    return scope;
}

void VcdTrace::Record(int scope, Line line, uint8_t byte, Clock::time_point at) {
    if (scope < 0 || scope >= kScopes) {
        return;
    }
    Core& core = *core_;
    bool wake = false;
    {
        std::lock_guard lock(core.mutex);
        if (core.stopping || core.failed || core.forked) {
            return;
        }
        at = std::max(at, core.latest);
        core.latest = at;
        ++core.recorded;
        if (core.count == core.ring.size()) {
            ++core.dropped;
        } else {
            core.ring[(core.head + core.count) % core.ring.size()] =
                Change{at, static_cast<int16_t>(scope), line, byte};
            ++core.count;
        }
        wake = std::exchange(core.writerWaiting, false) ||
               (core.gathering && core.count == core.ring.size() / 2);
    }
    if (wake) {
        core.wake.notify_one();
    }
}

bool VcdTrace::Flush(std::chrono::milliseconds limit) {
    Core& core = *core_;
    std::unique_lock lock(core.mutex);
    const uint64_t target = core.recorded;
    const std::size_t scopes = core.names.size();
    core.flushWanted = true;
    if (core.writerWaiting || core.gathering) {
        core.writerWaiting = false;
        core.wake.notify_one();
    }
    return core.progress.wait_for(lock, limit, [&] {
        return core.finished || (core.done >= target && core.declaredDone >= scopes);
    });
}

void VcdTrace::Stop(std::chrono::milliseconds limit) {
    std::lock_guard stopLock(stopMutex_);
    if (!thread_.joinable()) {
        return;
    }
    Core& core = *core_;
    bool ended = false;
    {
        std::unique_lock lock(core.mutex);
        core.stopping = true;
        core.wake.notify_one();
        ended = core.progress.wait_for(lock, limit, [&] { return core.finished; });
        ended = ended && !core.forked;
    }
    if (ended) {
        thread_.join();  // it has done its last write and is leaving
    } else {
        thread_.detach();  // stuck in a write, or in the parent of this forked child
    }
}

bool VcdTrace::Failed() const {
    std::lock_guard lock(core_->mutex);
    return core_->failed;
}

uint64_t VcdTrace::LeftOut() const {
    std::lock_guard lock(core_->mutex);
    return core_->droppedAll + core_->dropped;
}

}  // namespace lumbus_trace
