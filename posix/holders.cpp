/*
 * Finds the processes that have a path open by walking /proc: for each process folder it compares
 * the link targets of the descriptors with the path, then adds the command name. HolderWords turns
 * the result into text for a message. Whatever cannot be opened or read is passed over, so a short
 * list is no proof that nobody else holds the file.
 */
#include "holders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "folder_names.h"
#include "unique_fd.h"

namespace lumbus_posix {
namespace {

bool IsNumber(std::string_view name) {
    // The cast matters: isdigit is undefined for negative char values.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// The target of the link `name` in the folder `folder`; empty when it cannot be read.
std::string LinkTarget(int folder, const char* name) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    // readlinkat cuts a long target without saying so, so a full buffer counts as unreadable; the
    // longest target accepted is 4095 bytes.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
        return {};
    }
    return std::string(target.data(), static_cast<size_t>(length));
}

std::string CommandName(int process) {
    UniqueFd fd(::openat(process, "comm", O_RDONLY | O_CLOEXEC));
    std::array<char, 64> text{};
    const ssize_t length = fd.Valid() ? ::read(fd.Get(), text.data(), text.size()) : -1;
    if (length <= 0) {
        return {};
    }
    std::string name(text.data(), static_cast<size_t>(length));
    // The kernel ends the name with a newline.
    if (name.ends_with('\n')) {
        name.pop_back();
    }
    return name;
}

}  // namespace

std::vector<Holder> ProcessesHolding(const std::string& path) {
    std::vector<Holder> holders;
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.Valid()) {
        return holders;
    }
    for (const std::string& pid : NamesIn(proc.Get())) {
        if (!IsNumber(pid)) {
            continue;
        }
        // Later lookups go through this descriptor, so if the process ends and its number is used
        // again, they fail instead of describing the new process.
        const UniqueFd process(
            ::openat(proc.Get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!process.Valid()) {
            continue;  // ended meanwhile
        }
        const UniqueFd fds(::openat(process.Get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds.Valid()) {
            continue;  // another user's: not ours to read
        }
        for (const std::string& fd : NamesIn(fds.Get())) {
            // An exact text comparison: another path to the same file does not match. The calling
            // process is found too if it has the file open.
            if (IsNumber(fd) && LinkTarget(fds.Get(), fd.c_str()) == path) {
                holders.push_back({static_cast<pid_t>(std::stol(pid)), CommandName(process.Get())});
                // One match is enough, so a process with several descriptors on the file is listed
                // once.
                break;
            }
        }
    }
    std::ranges::sort(holders, {}, &Holder::pid);
    return holders;
}

std::string CommandNameOf(pid_t pid) {
    UniqueFd process(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return process.Valid() ? CommandName(process.Get()) : std::string();
}

std::string HolderWords(const std::vector<Holder>& holders) {
    std::string words;
    for (size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) {
            // With three holders, the second is preceded by a comma and the third by "and": "1
            // (a), 2 (b) and 3 (c)".
            words += i + 1 == holders.size() ? " and " : ", ";
        }
        words += std::to_string(holders[i].pid);
        if (!holders[i].name.empty()) {
            words += " (" + holders[i].name + ")";
        }
    }
    if (words.empty()) {
        return words;
    }
    return (holders.size() == 1 ? "process " : "processes ") + words;
}

}  // namespace lumbus_posix
