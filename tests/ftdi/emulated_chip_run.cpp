// Boots a small Linux guest under QEMU with an emulated FT232BM (QEMU's usb-serial) and runs
// one program in it: the emulated-chip test or the round-trip benchmark.
//
//   ftdi_emulated_chip_run GUEST_PROGRAM [PROGRAM...]
//
// The further programs go into the guest beside the guest program (see kGuestPrograms).
//
// LUMBUS_QEMU_KERNEL_DIR names an unpacked Debian linux-image package; without it the run
// is skipped (exit status 77). The chip's data side is a local socket on which this program
// plays the module: each LED byte is answered with one switch byte. When the guest prints
// kUnplugLine the module goes away, and QEMU detaches the chip. The guest's other requests
// (a late answer, the chip pulled out and plugged in through QEMU's monitor) are answered
// on its console's input. The guest's console is copied to standard output; the exit status
// is the guest program's.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulated_chip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lumbus::emulated_chip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
// Boot and test take seconds; this is a bound for a guest that hangs, not an expectation.
constexpr std::chrono::seconds kGuestLimit = 240s;
constexpr std::chrono::seconds kConnectLimit = 60s;
// For an answer of QEMU's monitor, which is carried out at once.
constexpr std::chrono::seconds kMonitorLimit = 30s;

int PollMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// The module behind the chip, on the socket QEMU connects to. Runs on its own thread until
// the connection ends or Leave() is called.
//
// While the chip is pulled out the module is quiet. QEMU's usb-serial (7.2) keeps its chardev
// handlers when device_del takes the chip off its bus: answers that QEMU's main loop found
// waiting on the chardev before the device_del are handed to the removed chip after it, and
// usb_wakeup() then follows the chip's parent bus, now null, and QEMU dies of SIGSEGV. A chip
// that is pulled out takes its wire with it: the module falls silent for the pull, which is
// asked for only once QEMU has read every answer sent before.
class Peer {
public:
    explicit Peer(const fs::path& socketPath) {
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath.string();
        if (listenFd_ < 0 || path.size() >= sizeof(address.sun_path)) {
            return;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listenFd_, 1) != 0 || pipe2(wake_.data(), O_CLOEXEC) != 0) {
            return;
        }
        listening_ = true;
        thread_ = std::thread(&Peer::Serve, this);
    }
    ~Peer() {
        Leave();
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : {listenFd_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Listening() const { return listening_; }

    // Closes the connection: QEMU sees the module go away and detaches the chip.
    void Leave() {
        std::lock_guard lock(mutex_);
        if (!left_ && wake_[1] >= 0) {
            left_ = true;
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);
        }
    }

    uint64_t Answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

    // LED bytes that came while the module was quiet, unanswered.
    uint64_t Unanswered() const {
        std::lock_guard lock(mutex_);
        return unanswered_;
    }

    // Stops answering, and returns once QEMU has read every answer sent before; false when
    // it did not within the limit.
    bool Quiet() {
        std::unique_lock lock(mutex_);
        quiet_ = true;
        const auto deadline = Clock::now() + kMonitorLimit;
        if (!written_.wait_until(lock, deadline, [this] { return !writing_; })) {
            return false;
        }
        // QEMU gives no sign once it has read the socket; what it has not read yet is counted
        // against the sending side (SIOCOUTQ), looked at every millisecond.
        for (;;) {
            int unread = 0;
            if (connection_ < 0 || ::ioctl(connection_, SIOCOUTQ, &unread) != 0 || unread == 0) {
                return true;
            }
            if (Clock::now() > deadline) {
                return false;
            }
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
    }

    // Answers again (the chip is plugged in).
    void Answer() {
        std::lock_guard lock(mutex_);
        quiet_ = false;
    }

    // The next LED byte is answered `delay` late, and `sent` is called once the answer has
    // gone; the bytes after it wait behind it.
    void AnswerNextLate(std::chrono::milliseconds delay, std::function<void()> sent) {
        std::lock_guard lock(mutex_);
        late_ = delay;
        lateSent_ = std::move(sent);
    }

private:
    // Waits for `fd` to be readable or for Leave(); false on Leave() or the time limit.
    bool WaitReadable(int fd, Clock::time_point deadline) const {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        const int ready = poll(fds.data(), fds.size(), PollMs(deadline));
        return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }

    // Waits `delay`, as a slow module takes its time; false when Leave() ends the wait.
    bool Pause(std::chrono::milliseconds delay) const {
        pollfd p{wake_[0], POLLIN, 0};
        return poll(&p, 1, PollMs(Clock::now() + delay)) == 0;
    }

    void Serve() {
        if (!WaitReadable(listenFd_, Clock::now() + kConnectLimit)) {
            return;
        }
        const int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
        }
        std::array<uint8_t, 4096> buffer{};
        const auto end = Clock::now() + kGuestLimit;
        while (WaitReadable(connection, end)) {
            const ssize_t got = read(connection, buffer.data(), buffer.size());
            if (got <= 0) {
                break;
            }
            const auto count = static_cast<size_t>(got);
            for (size_t i = 0; i < count; ++i) {
                buffer[i] = SwitchByteFor(buffer[i]);
            }
            size_t late = 0;  // the first byte, when its answer is to be late
            std::chrono::milliseconds delay{};
            std::function<void()> sent;
            {
                std::lock_guard lock(mutex_);
                if (quiet_) {
                    unanswered_ += count;
                    continue;
                }
                writing_ = true;
                if (lateSent_) {
                    late = 1;
                    delay = late_;
                    sent.swap(lateSent_);
                }
            }
            bool wrote = true;
            if (late != 0) {
                wrote = Pause(delay) && write(connection, buffer.data(), 1) == 1;
                if (wrote) {
                    sent();
                }
            }
            wrote = wrote && write(connection, buffer.data() + late, count - late) ==
                                 static_cast<ssize_t>(count - late);
            {
                std::lock_guard lock(mutex_);
                writing_ = false;
                answered_ += wrote ? count : 0;
            }
            written_.notify_all();
            if (!wrote) {
                break;
            }
        }
        std::lock_guard lock(mutex_);
        connection_ = -1;
        close(connection);
    }

    int listenFd_ = -1;
    std::array<int, 2> wake_{-1, -1};  // a byte in it ends Serve()
    bool listening_ = false;
    // Guards the fields below, and connection_ while it is used or closed.
    mutable std::mutex mutex_;
    std::condition_variable written_;  // writing_ went false
    bool left_ = false;
    bool quiet_ = false;
    bool writing_ = false;  // Serve() is sending answers
    int connection_ = -1;   // QEMU's connection, while Serve() has it
    uint64_t answered_ = 0;
    uint64_t unanswered_ = 0;
    std::chrono::milliseconds late_{};
    std::function<void()> lateSent_;  // set while the next answer is to be late
    std::thread thread_;
};

// The guest console's input: lines that the guest's program reads on its standard input.
// Written from this program's main thread and from the module's.
class ConsoleInput {
public:
    ~ConsoleInput() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ConsoleInput() = default;
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    void Attach(int fd) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
    }

    void Say(const std::string& line) {
        const std::string text = line + "\n";
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            (void)!write(fd_, text.data(), text.size());
        }
    }

private:
    std::mutex mutex_;  // guards fd_ and keeps lines whole
    int fd_ = -1;       // the writing end of QEMU's standard input
};

// QEMU's monitor (QMP) on a local socket: one command at a time, with its answer.
class Monitor {
public:
    explicit Monitor(fs::path path) : path_(std::move(path)) {}
    ~Monitor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Runs one command (a JSON object); true when QEMU answers with success. Connects on
    // first use, when QEMU has long been listening.
    bool Run(const std::string& command) {
        if (fd_ < 0 && !Connect()) {
            return false;
        }
        return Send(command) && Answered();
    }

    // Waits for an event of QEMU's (its "event" name), also one that came before the answer
    // of the command that caused it. device_del answers when it has begun: the device, and
    // the chardev that it holds, are gone only at DEVICE_DELETED, and a device_add on that
    // chardev before then is refused ("is in use").
    bool AwaitEvent(const std::string& name) {
        const std::string wanted = "\"event\": \"" + name + "\"";
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->find(wanted) != std::string::npos) {
                events_.erase(events_.begin(), it + 1);
                return true;
            }
        }
        events_.clear();
        std::string line;
        while (ReadLine(&line)) {
            if (line.find(wanted) != std::string::npos) {
                return true;
            }
        }
        std::fprintf(stderr, "QEMU's monitor: no %s event\n", name.c_str());
        return false;
    }

private:
    bool Connect() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = path_.string();
        if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) {
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return false;
        }
        std::string greeting;
        // The greeting, then the command mode that every other command needs.
        return ReadLine(&greeting) && Send(R"({"execute": "qmp_capabilities"})") && Answered();
    }

    bool Send(const std::string& command) {
        const std::string line = command + "\n";
        return write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Reads to the command's answer, keeping the events that may come before it.
    bool Answered() {
        std::string line;
        while (ReadLine(&line)) {
            if (line.find("\"event\"") != std::string::npos) {
                events_.push_back(line);
                continue;
            }
            if (line.find("\"return\"") != std::string::npos) {
                return true;
            }
            if (line.find("\"error\"") != std::string::npos) {
                std::fprintf(stderr, "QEMU's monitor: %s\n", line.c_str());
                return false;
            }
        }
        return false;
    }

    bool ReadLine(std::string* line) {
        const auto deadline = Clock::now() + kMonitorLimit;
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            std::array<char, 4096> buffer{};
            if (poll(&p, 1, PollMs(deadline)) <= 0) {
                return false;
            }
            const ssize_t got = read(fd_, buffer.data(), buffer.size());
            if (got <= 0) {
                return false;
            }
            pending_.append(buffer.data(), static_cast<size_t>(got));
        }
    }

    const fs::path path_;
    int fd_ = -1;
    std::string pending_;              // read, not yet taken as lines
    std::vector<std::string> events_;  // passed over on the way to an answer, oldest first
};

std::optional<fs::path> FindKernel(const fs::path& kernelDir) {
    std::error_code error;
    for (fs::directory_iterator it(kernelDir / "boot", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("vmlinuz-")) {
            return it->path();
        }
    }
    return std::nullopt;
}

// QEMU's own emulation unless LUMBUS_QEMU_ACCEL names another: a /dev/kvm that exists is no
// promise that KVM works (inside a virtual machine it may hang the guest).
std::string Accelerator() {
    const char* accel = std::getenv("LUMBUS_QEMU_ACCEL");
    return accel != nullptr && *accel != '\0' ? accel : "tcg";
}

// Starts `args`. With `out`, its standard output goes into a pipe whose reading end *out
// receives; without, it shares ours. With `in`, its standard input comes from a pipe whose
// writing end *in receives; without, from /dev/null.
pid_t Spawn(const std::vector<std::string>& args, int* out, int* in = nullptr) {
    std::array<int, 2> pipeFds{-1, -1};
    if (out != nullptr && pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    std::array<int, 2> inFds{-1, -1};
    if (in != nullptr && pipe2(inFds.data(), O_CLOEXEC) != 0) {
        if (out != nullptr) {
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, inFds[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        close(pipeFds[1]);
        if (pid < 0) {
            close(pipeFds[0]);
        } else {
            *out = pipeFds[0];
        }
    }
    if (in != nullptr) {
        close(inFds[0]);
        if (pid < 0) {
            close(inFds[1]);
        } else {
            *in = inFds[1];
        }
    }
    return pid;
}

// Runs `args` to its end; true when it exits with status 0.
bool Succeeds(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args, nullptr);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int Run(const fs::path& kernelDir, const fs::path& program, const std::vector<fs::path>& extras,
        const fs::path& work) {
    const std::optional<fs::path> kernel = FindKernel(kernelDir);
    if (!kernel) {
        std::fprintf(stderr, "no boot/vmlinuz-* in %s\n", kernelDir.c_str());
        return 1;
    }
    const fs::path initramfs = work / "initramfs.cpio";
    std::vector<std::string> make{LUMBUS_MAKE_GUEST_INITRAMFS, kernelDir.string(), program.string(),
                                  initramfs.string()};
    for (const fs::path& extra : extras) {
        make.push_back(extra.string());
    }
    if (!Succeeds(make)) {
        std::fprintf(stderr, "building the guest's initramfs failed\n");
        return 1;
    }

    const fs::path socketPath = work / "chip.sock";
    const fs::path monitorPath = work / "qmp.sock";
    const fs::path qemuLog = work / "qemu.log";
    // Outlives the module, which may still say that a late answer has gone.
    ConsoleInput input;
    // The module listens before QEMU starts: QEMU connects at start-up and attaches the
    // chip once connected, and bytes sent before a listener is there would be lost.
    Peer peer(socketPath);
    if (!peer.Listening()) {
        std::fprintf(stderr, "cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    // QEMU's own account of what the guest did wrong or asked for in vain (-d, -D) is shown
    // when the guest does not finish.
    const std::vector<std::string> qemu{
        "qemu-system-x86_64",
        "-accel",
        Accelerator(),
        "-m",
        "512",
        "-nodefaults",
        "-display",
        "none",
        "-no-reboot",
        "-d",
        "guest_errors,unimp",
        "-D",
        qemuLog.string(),
        "-serial",
        "stdio",
        "-kernel",
        kernel->string(),
        "-initrd",
        initramfs.string(),
        "-append",
        "console=ttyS0 quiet panic=-1",
        "-device",
        "qemu-xhci,id=xhci",
        "-qmp",
        "unix:" + monitorPath.string() + ",server=on,wait=off",
        "-chardev",
        "socket,id=c0,path=" + socketPath.string(),
        "-device",
        std::string("usb-serial,id=chip,bus=xhci.0,chardev=c0,serial=") + kSerial};
    int console = -1;
    int consoleIn = -1;
    const pid_t pid = Spawn(qemu, &console, &consoleIn);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start qemu-system-x86_64\n");
        return 1;
    }
    input.Attach(consoleIn);
    Monitor monitor(monitorPath);
    const auto reply = [&input](bool done) { input.Say(done ? kDoneLine : kFailedLine); };

    std::optional<int> guestStatus;
    std::string line;
    const auto deadline = Clock::now() + kGuestLimit;
    bool timedOut = false;
    for (;;) {
        pollfd p{console, POLLIN, 0};
        const int ready = poll(&p, 1, PollMs(deadline));
        if (ready == 0) {
            timedOut = true;
            break;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ready > 0 ? read(console, buffer.data(), buffer.size()) : -1;
        if (got <= 0) {
            break;  // QEMU has ended
        }
        std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout);
        std::fflush(stdout);
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[static_cast<size_t>(i)];
            if (c != '\n') {
                line += c;
                continue;
            }
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == kUnplugLine) {
                peer.Leave();
            } else if (line == kLateRequest) {
                peer.AnswerNextLate(kLateAnswer, [&input] { input.Say(kLateSentLine); });
                reply(true);
            } else if (line == kPullRequest) {
                reply(peer.Quiet() &&
                      monitor.Run(R"({"execute": "device_del", "arguments": {"id": "chip"}})") &&
                      monitor.AwaitEvent("DEVICE_DELETED"));
            } else if (line == kPlugRequest) {
                peer.Answer();
                reply(monitor.Run(std::string(R"({"execute": "device_add", "arguments": )") +
                                  R"({"driver": "usb-serial", "id": "chip", "bus": "xhci.0", )" +
                                  R"("chardev": "c0", "serial": ")" + kSerial + R"("}})"));
            } else if (const size_t at = line.find(kExitPrefix); at != std::string::npos) {
                guestStatus = std::atoi(line.c_str() + at + std::strlen(kExitPrefix));
            }
            line.clear();
        }
    }
    close(console);
    if (timedOut) {
        std::fprintf(stderr, "the guest did not finish within %lld s\n",
                     static_cast<long long>(kGuestLimit.count()));
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("module answered %llu bytes (and left %llu unanswered while the chip was out)\n",
                static_cast<unsigned long long>(peer.Answered()),
                static_cast<unsigned long long>(peer.Unanswered()));
    if (!guestStatus) {
        // How QEMU ended tells a guest that reset (a kernel panic: QEMU exits 0 under
        // -no-reboot) from QEMU itself failing or being killed.
        std::fprintf(stderr, "the guest ended without reporting its program's result; QEMU ");
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "was ended by signal %d%s\n", WTERMSIG(status),
                         WCOREDUMP(status) ? " (core dumped)" : "");
        } else {
            std::fprintf(stderr, "exited with status %d\n", WEXITSTATUS(status));
        }
        std::fprintf(stderr, "QEMU's log (%s):\n", qemuLog.c_str());
        if (FILE* log = std::fopen(qemuLog.c_str(), "r")) {
            std::array<char, 4096> chunk{};
            for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), log)) > 0;) {
                std::fwrite(chunk.data(), 1, got, stderr);
            }
            std::fclose(log);
        }
        return 1;
    }
    return *guestStatus;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s GUEST_PROGRAM [PROGRAM...]\n", argv[0]);
        return 2;
    }
    const char* kernelDir = std::getenv("LUMBUS_QEMU_KERNEL_DIR");
    if (kernelDir == nullptr || *kernelDir == '\0') {
        std::printf(
            "LUMBUS_QEMU_KERNEL_DIR is not set: skipped (scripts/emulated-chip-kernel fetches "
            "the kernel)\n");
        return kSkipped;
    }
    // A write to QEMU that has ended fails instead of ending this program.
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "lumbus-chip-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    std::vector<fs::path> extras;
    for (int i = 2; i < argc; ++i) {
        extras.push_back(fs::absolute(argv[i]));
    }
    const int result = Run(kernelDir, fs::absolute(argv[1]), extras, work);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return result;
}
