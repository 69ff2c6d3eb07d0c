#include "Headless.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "Commands.h"
#include "EventLines.h"
#include "LineOutput.h"
#include "ModuleTrace.h"
#include "Verdict.h"
#include "unique_fd.h"

namespace lumbus_module {

namespace {

using lumbus_posix::UniqueFd;

// A command line longer than this is refused whole; no command comes near it.
constexpr std::size_t kMaxLine = 1024;

// Waits until one of `fds` is readable (or closed); returns its index, 0 when poll fails.
std::size_t WaitReadable(pollfd* fds, std::size_t count) {
    for (;;) {
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno != EINTR) {
            return 0;
        }
        for (std::size_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents != 0) {
                return i;
            }
        }
    }
}

class CommandReader {
public:
    CommandReader(ModuleCore& core, PlaySlot& play, int quitFd)
        : core_(core), play_(play), quitFd_(quitFd) {}

    // Reads standard input until `quit`, or until `stopFd` is signalled. End of input
    // changes nothing: the module keeps running.
    void Run(int stopFd) {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        std::size_t watched = 2;
        char buffer[4096];
        for (;;) {
            if (WaitReadable(fds, watched) == 0) {
                return;
            }
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                watched = 1;  // end of input: only the stop request is left to wait for
                continue;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (!Take(buffer[i])) {
                    return;
                }
            }
        }
    }

private:
    // Adds one character; false once `quit` has been read.
    bool Take(char c) {
        if (c != '\n') {
            if (line_.size() < kMaxLine) {
                line_.push_back(c);
            } else {
                tooLong_ = true;
            }
            return true;
        }
        const bool tooLong = tooLong_;
        std::string line;
        line.swap(line_);
        tooLong_ = false;
        // Refusals go out among the module's events, in the order of the commands.
        if (tooLong) {
            core_.Refused("line too long");
            return true;
        }
        std::string error;
        const std::optional<Command> command = ParseCommand(line, &error);
        if (!command) {
            if (!error.empty()) {
                core_.Refused(error);
            }
            return true;
        }
        if (command->kind == Command::Kind::Quit) {
            ::eventfd_write(quitFd_, 1);
            return false;
        }
        if (command->kind == Command::Kind::Play) {
            const std::string refused =
                play_.Play(core_, command->text,
                           command->tolerance.value_or(lumbus_replay::kDefaultTolerance));
            for (std::size_t pos = 0; pos < refused.size();) {
                const std::size_t end = std::min(refused.find('\n', pos), refused.size());
                core_.Refused("play: " + refused.substr(pos, end - pos));
                pos = end + 1;
            }
            return true;
        }
        Apply(*command, core_);
        return true;
    }

    ModuleCore& core_;
    PlaySlot& play_;
    const int quitFd_;
    std::string line_;  // the line read so far
    bool tooLong_ = false;
};

}  // namespace

ModuleCore::EventHandler OutputEvents(EventChoice choice, LineOutput& output, ModuleTrace& trace,
                                      PlaySlot* play) {
    // The handler is called one event at a time, so the lines and their buffer need no lock.
    return [lines = EventLines(choice), &output, &trace, play,
            text = std::string()](const ModuleEvent& event) mutable {
        trace.Take(event);
        if (play != nullptr) {
            play->Take(event);
        }
        text.clear();
        lines.Append(event, &text);
        if (!text.empty() && !output.Add(text)) {
            lines.Lost();
        }
    };
}

int RunHeadless(const ModuleOptions& options, EventChoice events, const std::string& tracePath,
                const WireOptions& wires, int signalFd) {
    LineOutput output(STDOUT_FILENO);
    ModuleTrace trace(tracePath, options.serial);  // before the module: they begin together
    PlaySlot play(output);                         // before the module, whose events it takes
    ModuleCore core(options, OutputEvents(events, output, trace, &play));
    std::string error;
    std::vector<std::unique_ptr<lumbus_usbwire::Wire>> started =
        StartWires(wires, core, output, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "lumbus-module: %s\n", error.c_str());
        return 1;
    }
    if (!core.Start(&error)) {
        std::fprintf(stderr, "lumbus-module: %s\n", error.c_str());
        return 1;
    }
    AnnounceWires(started, output);
    UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!quit.Valid() || !stop.Valid()) {
        std::perror("lumbus-module: eventfd");
        return 1;
    }
    CommandReader reader(core, play, quit.Get());
    std::thread input([&reader, &stop] { reader.Run(stop.Get()); });

    pollfd ends[2] = {{signalFd, POLLIN, 0}, {quit.Get(), POLLIN, 0}};
    WaitReadable(ends, 2);
    play.End();  // no step after this, before the module goes
    for (const auto& wire : started) {
        wire->Stop();
    }
    core.Stop();
    ::eventfd_write(stop.Get(), 1);
    input.join();
    output.Finish(kLastLines);
    return 0;
}

}  // namespace lumbus_module
