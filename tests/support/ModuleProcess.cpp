/*
 * Runs a child program for tests, feeding its standard input through a socket and gathering its
 * output on a reader thread. StartProgram spawns the child and starts ReadOutput, which splits
 * standard output into lines, keeps standard error as one text and marks the end once both have
 * closed. Next and WaitExit sleep on changed_ until that thread reports a line or the end. Lines,
 * errors and the end flag are shared under mutex_; the process id and the input socket stay with
 * the caller's thread. WaitListening stands apart: it watches a folder until a socket appears
 * there.
 */
#include "ModuleProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "folder.h"

extern char** environ;

namespace lumbus_module {

namespace {

// Closes the descriptors it holds when it goes out of scope, unless released.
struct Pipes {
    // Even slots are the parent's ends, odd slots the child's. A slot at -1 is empty or handed
    // over, so an early return closes just what was opened.
    int fds[6] = {-1, -1, -1, -1, -1, -1};  // input socket pair, output pipe, error pipe
    ~Pipes() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

}  // namespace

ModuleProcess::~ModuleProcess() {
    // Stopping comes first: the program's end closes its pipes, which lets ReadOutput return and
    // the join finish. WaitExit does not join, so the thread is still joinable after a normal end.
    Stop();
    if (reader_.joinable()) {
        reader_.join();
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    if (unread_ >= 0) {
        ::close(unread_);
    }
}

std::optional<int> ModuleProcess::Stop() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGTERM);
    std::optional<int> code = WaitExit();
    // An empty result leaves pid_ set, so the kill still has its target. SIGKILL cannot be caught,
    // hence a wait without a limit.
    if (!code) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return code;
}

bool ModuleProcess::Start(const std::vector<std::string>& arguments, const std::string& folder) {
    const bool chosen = std::any_of(arguments.begin(), arguments.end(),
                                    [](const std::string& a) { return a.starts_with("--events"); });
    // The prefix test also matches a joined form such as "--events=x"; either form leaves the
    // arguments as given.
    if (output_ != Output::Read || chosen) {
        return StartProgram(LUMBUS_MODULE_PROGRAM, arguments, folder);
    }
    std::vector<std::string> all{"--events", "all"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return StartProgram(LUMBUS_MODULE_PROGRAM, all, folder);
}

bool ModuleProcess::StartProgram(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& folder) {
    if (pid_ > 0) {
        return false;
    }
    Pipes p;
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end. The dup2 copies below lose the flag and survive the exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.fds) != 0 ||
        ::pipe2(p.fds + 4, O_CLOEXEC) != 0) {
        return false;
    }
    if (output_ == Output::Discard) {
        // Slot 2 stays -1 here, so ReadOutput polls standard error alone.
        p.fds[3] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (::pipe2(p.fds + 2, O_CLOEXEC) != 0) {
        return false;
    }
    if (p.fds[3] < 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p.fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, p.fds[3], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, p.fds[5], STDERR_FILENO);
    // The program gets the signals as a program started from a shell would.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    // Blocked and ignored signals are inherited across exec; without this reset, a test process
    // that blocks SIGTERM would pass that on and Stop would have to wait and kill.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must stay unchanged until the spawn has
    // returned.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment{"LUMBUS_MODULE_DIR=" + folder};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited entry is dropped so that the chosen folder is the only value; 18 is the
        // length of the name with its equals sign.
        if (std::strncmp(*entry, "LUMBUS_MODULE_DIR=", 18) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int result =
        ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        // A failed spawn leaves pid_ unspecified, and the other methods go by its sign.
        pid_ = -1;
        return false;
    }
    // Taking the parent's ends out of p leaves its destructor the child's ends to close. If the
    // parent kept those write ends, ReadOutput would never see the end of the output.
    input_ = std::exchange(p.fds[0], -1);
    int out = std::exchange(p.fds[2], -1);
    if (output_ == Output::Unread) {
        if (unread_ >= 0) {
            ::close(unread_);
        }
        unread_ = std::exchange(out, -1);
    }
    const int err = std::exchange(p.fds[4], -1);
    reader_ = std::thread([this, out, err] { ReadOutput(out, err); });
    return true;
}

bool ModuleProcess::StartAttached(const std::vector<std::string>& arguments,
                                  const std::string& folder) {
    std::vector<std::string> headless{"--headless"};
    headless.insert(headless.end(), arguments.begin(), arguments.end());
    // Next also gives up when the program ends, so an early failure is reported before the time
    // limit. This needs Output::Read, since otherwise no lines are collected.
    return Start(headless, folder) && Next("attached ").has_value();
}

bool ModuleProcess::Send(std::string_view command) {
    const std::string line = std::string(command) + "\n";
    std::size_t done = 0;
    while (input_ >= 0 && done < line.size()) {
        // A send may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL turns
        // a vanished reader into an error return.
        const ssize_t sent = ::send(input_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return input_ >= 0;
}

void ModuleProcess::CloseInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

std::optional<std::string> ModuleProcess::Next(std::string_view prefix,
                                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The position next_ outlives the call, and lines passed over are not looked at again: with "a
    // 1", "b 2", "b 3", asking for "b " returns "b 2" and leaves next_ at 2, so a later search for
    // "a " misses "a 1".
    changed_.wait_for(lock, limit, [&] {
        for (; next_ < lines_.size(); ++next_) {
            if (lines_[next_].starts_with(prefix)) {
                found = lines_[next_++];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::vector<std::string> ModuleProcess::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ModuleProcess::ErrorOutput() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void ModuleProcess::Signal(int signal) const {
    // The check matters: kill with -1 would signal every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

std::optional<int> ModuleProcess::WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    {
        // The program's end closes its output; only then can waitpid not block.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return ended_; })) {
            return std::nullopt;
        }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
        return std::nullopt;
    }
    // Once reaped, the number may be reused by the system, so it is forgotten at once.
    pid_ = -1;
    if (unread_ >= 0) {
        ::close(unread_);
        unread_ = -1;
    }
    // An exit with status 3 gives 3; an end by SIGTERM, signal 15, gives -15.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool ModuleProcess::WaitListening(const std::string& folder, const std::string& serial,
                                  std::chrono::milliseconds limit) {
    const std::string path = folder + "/" + lumbus_wire::SocketName(serial);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) {
        return false;
    }
    // Watched first, looked at then: a rename between the two is seen either way.
    const bool watched = ::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat info {};
    bool listening = false;
    while (watched && !(listening = ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))) {
        // Rounding up turns a remaining 0.4 ms into 1 ms, not into an early zero. After a poll
        // that timed out, the path is looked at once more before the loop ends.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{watch, POLLIN, 0};
        if (left <= std::chrono::milliseconds::zero() ||
            (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
            break;
        }
        char events[4096];
        // Events only wake the loop, and their content is ignored. Left unread, they would make
        // the next poll return at once.
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    ::close(watch);
    return listening;
}

void ModuleProcess::ReadOutput(int out, int err) {
    // A negative descriptor (an output that is not read) is passed over by poll.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string partial;
    char buffer[4096];
    int open = out >= 0 ? 2 : 1;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (pollfd& entry : fds) {
            if (entry.fd < 0 || entry.revents == 0) {
                continue;
            }
            const ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A hang-up also sets revents, so the read returns 0 here and the descriptor is
            // closed; at -1, poll skips it.
            if (got <= 0) {
                ::close(entry.fd);
                entry.fd = -1;
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            if (entry.fd == err) {
                errors_.append(buffer, static_cast<std::size_t>(got));
                // Nobody waits for error text, so no notification is sent.
                continue;
            }
            partial.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = 0;
            // One read may hold several lines or part of one: "ab\nc" yields "ab" and keeps "c"
            // for the next read.
            while ((end = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Set under the lock, so a waiter cannot test the flag and then miss the notification.
    ended_ = true;
    changed_.notify_all();
}

}  // namespace lumbus_module
