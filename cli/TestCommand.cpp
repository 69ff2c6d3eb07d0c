/*
 * Runs a command as a child process against a virtual module in a temporary folder and judges
 * their exchanges by a test file. TestCommand starts a ModuleCore whose events go to a Player,
 * then starts the command and waits twice: for the first exchange, then for the end of the test.
 * The threads of Child and SignalWatch cut a wait short through the player's Interrupt, and the
 * main thread then works out which of them it was. Last, the command, player and core are stopped
 * in that order, and the outcomes are printed and, on request, written as JUnit text.
 */
#include "TestCommand.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Arguments.h"
#include "Commands.h"
#include "ModuleCore.h"
#include "Output.h"
#include "Player.h"
#include "Verdict.h"
#include "unique_fd.h"

extern char** environ;

namespace lumbus_cli {

namespace {

using lumbus_replay::Micros;
using lumbus_replay::MillisText;

// The time a run may take beyond its file's last time before it is given up.
constexpr std::chrono::seconds kRunMargin{60};

// "exit status 3", "signal 9 (Killed)".
std::string StatusWords(int status) {
    // The argument is the raw word from waitpid, not an exit code, so it has to be taken apart
    // with the macros.
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
               ")";
    }
    return "status " + std::to_string(status);
}

// The command under test, as a child process with the module folder in its environment and
// its standard output on standard error (standard output is the report's). A thread of its
// own waits for its end.
class Child {
public:
    // Covers a return that skipped End: destroying a joinable thread would call std::terminate.
    // After an earlier End, this one finds status_ set and returns at once, which leaves only the
    // join. A command that never started has no thread to wait for.
    ~Child() {
        if (waiter_.joinable()) {
            End(kEndGrace);
            waiter_.join();
        }
    }

    // Starts `command`; the system's text when it cannot be started. `onEnd` runs on the
    // waiting thread when it has ended.
    std::optional<std::string> Start(const std::vector<std::string>& command,
                                     const std::string& folder, std::function<void()> onEnd) {
        // The run's folder goes in first and an inherited LUMBUS_MODULE_DIR is left out below, so
        // the command finds exactly one value.
        std::vector<std::string> environment{"LUMBUS_MODULE_DIR=" + folder};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).starts_with("LUMBUS_MODULE_DIR=")) {
                continue;
            }
            environment.emplace_back(*entry);
        }
        // Pointers are taken only once environment is complete: a later emplace_back could move
        // the strings and leave them dangling. argv is built the same way, from a copy of the
        // command because it needs writable characters. Both lists must end with a null pointer.
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words = command;
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        // This program blocks its ending signals in every thread; the command gets them
        // back as a program started from a shell has them.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        // An ignored signal stays ignored across exec, so clearing the mask alone would not do.
        // Neither setting takes effect without its flag in the setflags call.
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        pid_t pid = 0;
        const int failed =
            ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // posix_spawnp returns the error number itself, so errno is not consulted. On this path
        // pid_ stays -1 and no thread exists, which End and the destructor both allow for.
        if (failed != 0) {
            return std::string(::strerror(failed));
        }
        // Set before the thread starts, so that the thread can read it without the lock.
        pid_ = pid;
        waiter_ = std::thread([this, onEnd = std::move(onEnd)] {
            // Waits for its end without reaping it, and reaps it under the lock: End's
            // kill, under the same lock, never meets its pid given to another process.
            siginfo_t ended{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) < 0 &&
                   errno == EINTR) {
            }
            int status = 0;
            {
                std::lock_guard lock(mutex_);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                status_ = status;
            }
            // status_ is set before anyone is told, so whoever onEnd wakes already finds it
            // through Status. onEnd runs outside the lock, so it could call Status itself without
            // a deadlock.
            ended_.notify_all();
            onEnd();
        });
        return std::nullopt;
    }

    // Its status once it has ended.
    std::optional<int> Status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // Ends it: SIGTERM, and SIGKILL when it has not ended `grace` later. Whether SIGKILL
    // was needed.
    bool End(std::chrono::milliseconds grace) {
        std::unique_lock lock(mutex_);
        // The test of pid_ matters: kill with -1 would signal every process that this user may
        // signal.
        if (pid_ <= 0 || status_) {
            return false;
        }
        ::kill(pid_, SIGTERM);  // the pid is still ours: the waiter reaps under the lock
        // The wait releases the mutex, which lets the waiting thread take it to reap the child and
        // set status_. Holding it throughout would make every end look like a timeout.
        if (ended_.wait_for(lock, grace, [this] { return status_.has_value(); })) {
            return false;
        }
        ::kill(pid_, SIGKILL);
        ended_.wait(lock, [this] { return status_.has_value(); });  // SIGKILL: at once
        return true;
    }

private:
    pid_t pid_ = -1;
    mutable std::mutex mutex_;  // guards status_ and the reaping of pid_
    std::condition_variable ended_;
    std::optional<int> status_;
    std::thread waiter_;
};

// Wakes `player` when one of the ending signals comes; stops on Stop.
class SignalWatch {
public:
    SignalWatch(lumbus_posix::EndingSignals& ending, lumbus_module::Player& player)
        : stop_(::eventfd(0, EFD_CLOEXEC)) {
        // Without both descriptors no thread is started, and Signalled stays false.
        if (!ending.Valid() || !stop_.Valid()) {
            return;
        }
        thread_ = std::thread([this, &ending, &player] {
            pollfd fds[2] = {{ending.Fd(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            // When only the destructor's write woke the poll, the first entry has no POLLIN and
            // the thread just ends. signalled_ is set before Interrupt, so that the main thread,
            // once woken, sees the reason.
            if ((fds[0].revents & POLLIN) != 0 && ending.Take()) {
                signalled_ = true;
                player.Interrupt();
            }
        });
    }
    ~SignalWatch() {
        if (thread_.joinable()) {
            ::eventfd_write(stop_.Get(), 1);
            thread_.join();
        }
    }
    bool Signalled() const { return signalled_; }

private:
    lumbus_posix::UniqueFd stop_;
    std::atomic<bool> signalled_{false};
    std::thread thread_;
};

}  // namespace

int TestCommand(const Invocation& invocation, lumbus_posix::EndingSignals& ending) {
    std::vector<std::string> errors;
    std::optional<lumbus_replay::TestFile> file = lumbus_replay::ReadTestFile(
        invocation.file, invocation.serial.value_or(""), lumbus_replay::TraceScope::Exactly,
        std::chrono::duration_cast<Micros>(
            invocation.tolerance.value_or(lumbus_replay::kDefaultTolerance)),
        &errors);
    if (!file) {
        for (const std::string& error : errors) {
            PrintMessage(error);
        }
        return kExitUsage;
    }
    // A trace's module is the one that it recorded.
    const std::string serial = !file->scope.empty()
                                   ? file->scope
                                   : invocation.serial.value_or(lumbus_module::kDefaultSerial);
    const Micros length = file->length;

    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/lumbus-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        PrintMessage(std::string("cannot make a module folder in /tmp: ") + std::strerror(errno));
        return kExitFailure;
    }
    const std::string folder = name;
    // Declared before the core and the child, so destroyed after them: on each return below, the
    // folder goes only when nothing here still uses it.
    struct FolderRemoval {
        std::string path;
        ~FolderRemoval() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removal{folder};

    lumbus_module::ModuleOptions options;
    options.serial = serial;
    options.folder = folder;
    if (const std::string bad = lumbus_module::CheckOptions(options); !bad.empty()) {
        PrintMessage("test: " + bad);
        return kExitUsage;
    }
    std::atomic<bool> opened{false};
    // The player is built from the core, yet the core wants its callback first. This pointer
    // bridges the gap: null until the player exists, and set before Start so that no event of the
    // running core misses it.
    std::atomic<lumbus_module::Player*> player{nullptr};
    lumbus_module::ModuleCore core(options,
                                   [&opened, &player](const lumbus_module::ModuleEvent& event) {
                                       if (event.kind == lumbus_module::ModuleEvent::Kind::Open) {
                                           opened = true;
                                       }
                                       if (lumbus_module::Player* const to = player.load()) {
                                           to->Take(event);
                                       }
                                   });
    lumbus_module::Player playing(core, std::move(file->judge));
    player = &playing;
    std::string error;
    if (!core.Start(&error)) {
        PrintMessage("cannot start the virtual module: " + error);
        return kExitFailure;
    }

    const auto began = std::chrono::steady_clock::now();
    std::string problem;
    std::string notJudged = "the run ended first";
    std::optional<Micros> endedAt;
    std::mutex endedMutex;  // guards endedAt
    SignalWatch endingWatch(ending, playing);
    // Declared last so that it is destroyed first: its thread uses playing, endedAt and
    // endedMutex, and is joined while they still exist.
    Child child;
    if (const std::optional<std::string> failed =
            child.Start(invocation.program, folder, [&playing, &endedAt, &endedMutex] {
                {
                    std::lock_guard lock(endedMutex);
                    endedAt = playing.Elapsed();
                }
                playing.Interrupt();
            })) {
        problem = "cannot start the command " + invocation.program.front() + ": " + *failed;
        notJudged = "the command did not start";
    } else if (!playing.WaitExchanged(kFirstExchangeLimit)) {
        // A failed wait does not say why it failed, so the causes are asked in turn. The signal
        // comes first because Ctrl+C in a terminal usually reaches the command too, and its end
        // would otherwise be reported as the cause.
        if (endingWatch.Signalled()) {
            problem = "interrupted before the command's first exchange";
        } else if (const std::optional<int> status = child.Status()) {
            problem = "the command ended (" + StatusWords(*status) +
                      ") before its first exchange with the module" +
                      (opened ? "" : ": it never opened it");
        } else {
            problem = "the command made no exchange with the module within " +
                      std::to_string(kFirstExchangeLimit.count()) + " s" +
                      (opened ? " (it opened it, but wrote no LED byte)"
                              : " (it never opened it: does it take its module from "
                                "LUMBUS_MODULE_DIR, the serial " +
                                    serial + "?)");
        }
        notJudged = "no exchange";
    } else if (!playing.WaitFinished(
                   std::chrono::duration_cast<std::chrono::milliseconds>(length + kRunMargin))) {
        if (endingWatch.Signalled()) {
            problem = "interrupted";
            notJudged = "interrupted";
        } else if (const std::optional<int> status = child.Status()) {
            std::lock_guard lock(endedMutex);
            problem = "the command ended early (" + StatusWords(*status) + ")" +
                      (endedAt ? " at " + MillisText(*endedAt) : "") + ", before the test was over";
            notJudged = "the command had ended";
        } else {
            // A file of 12 s gets here after 72 s. notJudged keeps its first wording, "the run
            // ended first".
            problem = "the test did not end within its file's length and " +
                      std::to_string(kRunMargin.count()) + " s";
        }
    }
    // Reached on every path from the waits; a command that has ended or never started gives false
    // at once. Needing SIGKILL is only reported and does not change the result.
    if (child.End(kEndGrace)) {
        PrintMessage("the command did not end within " + std::to_string(kEndGrace.count()) +
                     " s of SIGTERM; SIGKILL ended it");
    }
    playing.Stop();
    core.Stop();
    // Cleared only after the core has stopped, so an event before that still finds a player.
    player = nullptr;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::vector<lumbus_replay::Outcome> outcomes = playing.Outcomes();
    const std::string report = lumbus_replay::ReportText(outcomes, problem, notJudged);
    std::size_t pos = 0;
    while (pos < report.size()) {
        const std::size_t end = report.find('\n', pos);
        // The length end - pos leaves out the newline, since PrintRecord adds its own. For
        // "a\nbc\n" the first record is 1 character from 0, the second 2 characters from 2.
        PrintRecord(std::string_view(report).substr(pos, end - pos));
        pos = end + 1;
    }
    int status = lumbus_replay::Passed(outcomes, problem) ? kExitOk : kExitFailure;
    if (invocation.junit) {
        std::ofstream out(*invocation.junit, std::ios::binary | std::ios::trunc);
        out << lumbus_replay::JUnitText(invocation.file, outcomes, problem, notJudged, seconds);
        // Closing flushes the buffer, so a full disk may show only here. The stream keeps earlier
        // failures, so the one test after it covers opening, writing and closing, and a failure
        // turns even a passed run into kExitFailure.
        out.close();
        if (!out) {
            PrintMessage("cannot write " + *invocation.junit + ": " + std::strerror(errno));
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace lumbus_cli
