// The lines of an output read straight from its descriptor, as a program that reads the
// module's output takes them.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "deadline.h"

namespace module_test {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its end, each waited for at most the usual limit; nothing at the
    // end of the output or after the limit.
    std::optional<std::string> Next() {
        std::size_t end = 0;
        while ((end = partial_.find('\n', head_)) == std::string::npos) {
            partial_.erase(0, head_);
            head_ = 0;
            pollfd entry{fd_, POLLIN, 0};
            char buffer[65536];
            ssize_t got = 0;
            if (::poll(&entry, 1, test_support::kLimitMs) != 1 ||
                (got = ::read(fd_, buffer, sizeof buffer)) <= 0) {
                return std::nullopt;
            }
            partial_.append(buffer, static_cast<std::size_t>(got));
        }
        std::string line = partial_.substr(head_, end - head_);
        head_ = end + 1;
        return line;
    }

private:
    const int fd_;
    std::string partial_;
    std::size_t head_ = 0;  // where the next line begins in partial_
};

}  // namespace module_test
