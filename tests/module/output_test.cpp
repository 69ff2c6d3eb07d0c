// The module's output (LineOutput) on pipes that nobody reads, that are read late and
// that are closed: no call waits for the reader, nothing grows past the bound, and what
// was dropped is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LineOutput.h"
#include "deadline.h"
#include "line_reader.h"
#include "unique_fd.h"

namespace {

using lumbus_module::LineOutput;
using lumbus_posix::UniqueFd;
using namespace std::chrono_literals;

// Far beyond any step here, however loaded the machine: a step that does not end within it
// waits for the reader.
using test_support::kLimit;

// A pipe that holds one page, so that a few lines fill it.
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_ = UniqueFd(fds[0]);
        write_ = UniqueFd(fds[1]);
        EXPECT_GT(::fcntl(write_.Get(), F_SETPIPE_SZ, 4096), 0);
        lines_.emplace(read_.Get());
    }
    int WriteEnd() const { return write_.Get(); }
    void CloseReadEnd() { read_.Reset(); }

    // The next line without its end; nothing when the writer has closed the pipe or nothing
    // comes within the limit.
    std::optional<std::string> Next() { return lines_->Next(); }
    // The lines up to `last` (or as many as come).
    std::vector<std::string> ReadUntil(const std::string& last) {
        std::vector<std::string> lines;
        while (std::optional<std::string> line = Next()) {
            lines.push_back(*line);
            if (*line == last) {
                break;
            }
        }
        return lines;
    }

private:
    UniqueFd read_;
    UniqueFd write_;
    std::optional<module_test::LineReader> lines_;  // of read_
};

std::string Line(int n) {
    return "line " + std::to_string(n) + "\n";
}

// Lines added while nobody reads: each Add returns at once, and those past the bound are
// dropped. A reader that comes later gets the rest in order, with a note where lines were
// lost that says how many (the thread may have made room now and then meanwhile, so there
// may be more than one gap); and a line added then comes at once.
TEST(LineOutputTest, ReaderThatComesLateIsToldWhereAndHowManyWereDropped) {
    Pipe pipe;
    constexpr int kLines = 2000;  // about 22,000 bytes: past the page and the bound
    LineOutput output(pipe.WriteEnd(), 8000);
    int taken = 0;
    {
        test_support::Deadline deadline("adding lines that nobody reads", kLimit);
        for (int n = 0; n < kLines; ++n) {
            taken += output.Add(Line(n)) ? 1 : 0;
        }
    }
    EXPECT_LT(taken, kLines);
    EXPECT_EQ(output.Dropped(), static_cast<std::size_t>(kLines - taken));

    int next = 0;  // the number of the line that should come next
    int read = 0;
    int told = 0;
    while (read + told < kLines) {
        const std::optional<std::string> line = pipe.Next();
        ASSERT_TRUE(line) << "nothing after line " << next - 1;
        if (line->starts_with("dropped ")) {
            const int dropped = std::stoi(line->substr(8));
            ASSERT_GT(dropped, 0);
            told += dropped;
            next += dropped;
            continue;
        }
        ASSERT_EQ(*line + "\n", Line(next));
        ++next;
        ++read;
    }
    EXPECT_EQ(read, taken);
    EXPECT_EQ(told, kLines - taken);
    EXPECT_TRUE(output.Add(Line(kLines)));
    EXPECT_EQ(pipe.Next(), "line 2000");
}

// The reader has gone: lines are thrown away, no signal ends the process, no call waits.
TEST(LineOutputTest, ClosedPipeTakesNothingAndRaisesNoSignal) {
    Pipe pipe;
    LineOutput output(pipe.WriteEnd());
    pipe.CloseReadEnd();
    test_support::Deadline deadline("adding lines to a closed pipe", kLimit);
    for (int n = 0; n < 10000; ++n) {
        EXPECT_TRUE(output.Add(Line(n)));
    }
    output.Finish(kLimit);
    EXPECT_EQ(output.Dropped(), 0u);
}

// Finish with a reader that does not read ends within its limit; the lines left are lost.
TEST(LineOutputTest, FinishDoesNotWaitPastItsLimit) {
    Pipe pipe;
    LineOutput output(pipe.WriteEnd());
    for (int n = 0; n < 2000; ++n) {
        output.Add(Line(n));
    }
    test_support::Deadline deadline("Finish on a full pipe", kLimit);
    output.Finish(100ms);
    EXPECT_FALSE(output.Add(Line(0)));
}

// Finish gives a reader that keeps up everything, and the note of what was dropped.
TEST(LineOutputTest, FinishWritesWhatWaitsForAReader) {
    Pipe pipe;
    LineOutput output(pipe.WriteEnd(), 1000);
    int n = 0;
    while (output.Add(Line(n))) {
        ++n;
    }
    std::vector<std::string> lines;
    std::thread reader([&] { lines = pipe.ReadUntil("dropped 1"); });
    output.Finish(kLimit);
    reader.join();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ(lines.back(), "dropped 1");
}

// Several threads add at once (the module's I/O thread and its command reader): each
// call's lines arrive whole and each thread's in order.
TEST(LineOutputTest, LinesFromSeveralThreadsStayWholeAndInOrder) {
    Pipe pipe;
    LineOutput output(pipe.WriteEnd());
    constexpr int kThreads = 3;
    constexpr int kEach = 2000;
    std::vector<std::string> lines;
    std::thread reader([&] { lines = pipe.ReadUntil("end"); });
    {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&output, t] {
                for (int n = 0; n < kEach; ++n) {
                    const std::string id = std::to_string(t) + " " + std::to_string(n);
                    EXPECT_TRUE(output.Add("a " + id + "\nb " + id + "\n"));
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
    }
    output.Add("end\n");
    reader.join();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach * 2 + 1});
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        ASSERT_EQ(lines[i][0], 'a') << lines[i];
        const std::string id = lines[i].substr(2);
        EXPECT_EQ(lines[i + 1], "b " + id);
        const int t = id[0] - '0';
        EXPECT_EQ(id,
                  std::to_string(t) + " " + std::to_string(next[static_cast<std::size_t>(t)]++));
    }
}

}  // namespace
