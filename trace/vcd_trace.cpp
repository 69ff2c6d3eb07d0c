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

// Opens the file at `path` for a trace: made when it is not there, otherwise only this
// user's own regular file. The last component is not followed when it is a link, so that a
// link planted where a trace is to go cannot make it empty another file (a link in the
// folders before it is the folders' owners' to make). A pipe is refused at once: the scopes
// go into rooms of the header as modules come, which a stream cannot take back. Not
// blocking, so that opening a pipe with no reader fails at once rather than holding the
// thread; not inherited by programs this one starts. The opened file's status in *opened;
// invalid with the reason in *error.
UniqueFd OpenOwnFile(const std::string& path, struct stat* opened, std::string* error) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    const int openError = errno;
    struct stat status {};
    const bool found =
        fd.Valid() ? ::fstat(fd.Get(), &status) == 0 : ::lstat(path.c_str(), &status) == 0;
    if (found && S_ISLNK(status.st_mode)) {
        *error = "it is a symbolic link, which a trace does not follow";
    } else if (found && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        *error = "it is a pipe or socket; a trace is written into a regular file only";
    } else if (!fd.Valid()) {
        *error = SystemText(openError);
    } else if (!found) {
        *error = SystemText(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *error = "it is not a regular file; a trace is written into a regular file only";
    } else if (status.st_uid != ::geteuid()) {
        *error = "it belongs to another user (uid " + std::to_string(status.st_uid) +
                 "), whose file a trace does not overwrite";
    } else {
        *opened = status;
        return fd;
    }
    return UniqueFd();
}

}  // namespace

// The writer's phase. One at a time, changed only through Core::Enter, which holds the
// transitions; every phase but the last three is left again.
enum class Phase : uint8_t {
    Waiting,    // for work: the first change, a new scope, a Flush or the Stop wakes it
    Gathering,  // for more changes: half a buffer, a Flush or the Stop wakes it
    Writing,    // writes what it took, the lock released
    Stopping,   // Stop came: it writes the rest and the end time, then ends
    Ended,      // it has done its last write and leaves
    Failed,     // a write failed (reported) and it has left; the file holds what came before
    Forked,     // this is a child made by fork: the writer is in the parent
};

struct VcdTrace::Core {
    // Fixed at the start.
    std::string path;
    UniqueFd fd;            // written by the writer thread alone; closed in a child made by fork
    VcdTrace::FileId file;  // the file that fd opened
    Clock::time_point begin;
    std::function<void(const std::string&)> report;

    // The writer thread's own.
    off_t end = 0;                            // the end of the last whole record in the file
    uint64_t lastMicros = 0;                  // the last time line written
    Clock::time_point lastWrite;              // when the last changes were written
    std::array<uint8_t, 2 * kScopes> bits{};  // the wires' values by scope and line
    std::array<bool, 2 * kScopes> known{};    // a value has been written
    bool qualified = false;                   // the wires' names carry their scope's name

    std::mutex mutex;                  // guards everything below
    std::condition_variable wake;      // the writer waits on it for work
    std::condition_variable progress;  // Flush and Stop wait on it for the writer
    Phase phase = Phase::Waiting;
    std::vector<Change> ring;  // the buffer: `count` changes from `head` on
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
    bool flushWanted = false;        // a Flush waits: the writer writes at once
    bool fullReported = false;       // the report that all rooms are taken was made

    // Records and scopes are taken while the writer has not been told to stop and has not
    // left.
    bool Taking() const {
        return phase == Phase::Waiting || phase == Phase::Gathering || phase == Phase::Writing;
    }
    // The writer has left, or is not in this process: nothing it could still do is waited for.
    bool Gone() const {
        return phase == Phase::Ended || phase == Phase::Failed || phase == Phase::Forked;
    }
    bool HasWork() const { return count > 0 || dropped > 0 || declared < names.size(); }

    // The one place where the phase changes; with the mutex held. A change that the phase
    // does not allow is ignored (a Stop after the writer failed, say), but for Forked, which
    // a child enters from any phase.
    void Enter(Phase next) {
        bool allowed = false;
        switch (next) {
            case Phase::Waiting:  // after a write
                allowed = phase == Phase::Writing;
                break;
            case Phase::Gathering:  // woken by a change soon after the last write
                allowed = phase == Phase::Waiting;
                break;
            case Phase::Writing:
                allowed = phase == Phase::Waiting || phase == Phase::Gathering;
                break;
            case Phase::Stopping:
                allowed = Taking();
                break;
            case Phase::Ended:  // the write after the Stop is done
                allowed = phase == Phase::Stopping;
                break;
            case Phase::Failed:
                allowed = phase == Phase::Writing || phase == Phase::Stopping;
                break;
            case Phase::Forked:
                allowed = true;
                break;
        }
        if (!allowed) {
            return;
        }
        phase = next;
        if (next == Phase::Stopping) {
            wake.notify_one();
        }
        if (Gone()) {
            progress.notify_all();
        }
    }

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
        core->Enter(Phase::Forked);
        core->fd.Reset();
        core->mutex.unlock();
    }
    CoresMutex().unlock();
}

void Register(Core* core) {
    VcdTrace::HandleFork();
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
    // Freeing blocks works on a full disk too; the file ends at a record again.
    [[maybe_unused]] const int ignored = ::ftruncate(core.fd.Get(), core.end);
    ::lseek(core.fd.Get(), core.end, SEEK_SET);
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

// Writes the scopes in `scopes` into their rooms, with their slots at time 0. When the
// second scope comes, the wires of every scope are named with their scope's name from then
// on, and the scopes already written are written again so. False (reported) when a write
// failed.
bool WriteScopes(Core& core, const std::vector<std::pair<int, std::string>>& scopes,
                 const std::vector<std::string>& before) {
    std::vector<std::pair<int, std::string>> rewrite;
    if (!core.qualified && before.size() + scopes.size() > 1) {
        core.qualified = true;
        for (std::size_t scope = 0; scope < before.size(); ++scope) {
            rewrite.emplace_back(static_cast<int>(scope), before[scope]);
        }
    }
    rewrite.insert(rewrite.end(), scopes.begin(), scopes.end());
    for (const auto& [scope, name] : rewrite) {
        // The scope first: a reader never meets a value of a wire not declared yet.
        if (!WriteAll(core.fd.Get(), ScopeText(scope, name, core.qualified),
                      static_cast<off_t>(ScopeOffset(scope))) ||
            !WriteAll(core.fd.Get(), DumpText(scope), static_cast<off_t>(DumpOffset(scope)))) {
            const int error = errno;
            core.Report("the trace " + core.path + " stopped: the scope of " + name +
                        " could not be written: " + SystemText(error) +
                        "; the exchanges go on untraced");
            return false;
        }
    }
    return true;
}

void RunWriter(const std::shared_ptr<Core>& shared) {
    Core& core = *shared;
    std::vector<Change> batch;
    std::vector<std::pair<int, std::string>> scopes;
    std::vector<std::string> before;  // the scopes already in the header
    std::unique_lock lock(core.mutex);
    for (;;) {
        core.wake.wait(lock, [&] { return core.phase != Phase::Waiting || core.HasWork(); });
        if (core.phase == Phase::Waiting && !core.flushWanted &&
            Clock::now() - core.lastWrite < kGather) {
            core.Enter(Phase::Gathering);
            core.wake.wait_for(lock, kGather, [&] {
                return core.phase != Phase::Gathering || core.flushWanted ||
                       core.count >= core.ring.size() / 2;
            });
        }
        const bool last = core.phase == Phase::Stopping;  // nothing more comes after Stop
        core.Enter(Phase::Writing);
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
        const uint64_t droppedAll = core.droppedAll;
        lock.unlock();

        const Clock::time_point now = Clock::now();
        bool ok = WriteScopes(core, scopes, before);
        for (const auto& scope : scopes) {
            before.push_back(scope.second);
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
        if (!ok || last) {
            core.Enter(ok ? Phase::Ended : Phase::Failed);
            return;
        }
        core.Enter(Phase::Waiting);  // unless a Stop came meanwhile
        core.progress.notify_all();
    }
}

}  // namespace

VcdTrace::VcdTrace(std::shared_ptr<Core> core) : core_(std::move(core)) {}

void VcdTrace::HandleFork() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
}

std::unique_ptr<VcdTrace> VcdTrace::Start(const std::string& path, Options options,
                                          std::string* error) {
    struct stat opened {};
    UniqueFd fd = OpenOwnFile(path, &opened, error);
    if (!fd.Valid()) {
        return nullptr;
    }
    // Another program's trace in the same file keeps it; the lock goes with the last
    // descriptor of this opening, so also when the program ends in any way.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        *error =
            errno == EWOULDBLOCK ? "another program is writing a trace into it" : SystemText(errno);
        return nullptr;
    }
    if (::ftruncate(fd.Get(), 0) != 0) {
        *error = SystemText(errno);
        return nullptr;
    }
    const std::string header = HeaderText(options.origin, LocalDate());
    if (!WriteAll(fd.Get(), header)) {
        *error = SystemText(errno);
        [[maybe_unused]] const int ignored = ::ftruncate(fd.Get(), 0);
        return nullptr;
    }

    auto core = std::make_shared<Core>();
    core->path = path;
    core->fd = std::move(fd);
    core->file = {static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)};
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

VcdTrace::FileId VcdTrace::File() const {
    return core_->file;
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
        if (!core_->Taking()) {
            return -1;
        }
        if (core_->names.size() == static_cast<std::size_t>(kScopes)) {
            full = !std::exchange(core_->fullReported, true);
        } else {
            scope = static_cast<int>(core_->names.size());
            core_->names.push_back(scopeName);
            if (core_->phase == Phase::Waiting) {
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
        if (!core.Taking()) {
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
        // The first change wakes a waiting writer; one gathering more, half a buffer.
        wake = (core.phase == Phase::Waiting && core.count == 1) ||
               (core.phase == Phase::Gathering && core.count == core.ring.size() / 2);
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
    if (core.phase == Phase::Waiting || core.phase == Phase::Gathering) {
        core.wake.notify_one();
    }
    return core.progress.wait_for(lock, limit, [&] {
        return core.Gone() || (core.done >= target && core.declaredDone >= scopes);
    });
}

namespace {

// In a child made by fork the writer is its parent's thread, which does not exist here: the
// child may neither join nor detach it (ThreadSanitizer's run-time stops a process that
// does). Its handle is kept, reachable, for the rest of the process.
void KeepParentsThread(std::thread thread) {
    static std::mutex mutex;
    static auto* const kept = new std::vector<std::thread>;  // never destroyed: see above
    std::lock_guard lock(mutex);
    kept->push_back(std::move(thread));
}

}  // namespace

void VcdTrace::Stop(std::chrono::milliseconds limit) {
    std::lock_guard stopLock(stopMutex_);
    if (!thread_.joinable()) {
        return;
    }
    Core& core = *core_;
    bool ended = false;
    bool forked = false;
    {
        std::unique_lock lock(core.mutex);
        core.Enter(Phase::Stopping);
        ended = core.progress.wait_for(lock, limit, [&] { return core.Gone(); });
        forked = core.phase == Phase::Forked;
    }
    if (forked) {
        KeepParentsThread(std::move(thread_));
    } else if (ended) {
        thread_.join();  // it has done its last write and is leaving
    } else {
        thread_.detach();  // stuck in a write
    }
}

bool VcdTrace::Failed() const {
    std::lock_guard lock(core_->mutex);
    return core_->phase == Phase::Failed;
}

uint64_t VcdTrace::LeftOut() const {
    std::lock_guard lock(core_->mutex);
    return core_->droppedAll + core_->dropped;
}

}  // namespace lumbus_trace
