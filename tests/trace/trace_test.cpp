// The VCD trace writer: what it writes (read back), where the scopes' rooms lie, the files
// it cannot write, a write that fails midway, a full buffer, several threads, and a child
// made by fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "temp_folder.h"
#include "vcd_reader.h"
#include "vcd_text.h"
#include "vcd_trace.h"

namespace {

using lumbus_trace::Clock;
using lumbus_trace::Line;
using lumbus_trace::VcdTrace;
using module_test::VcdReader;
using namespace std::chrono_literals;
using test_support::kLimit;

std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The reports a trace makes, kept for the test.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;

    VcdTrace::Options Options(std::size_t capacity = 8192) {
        VcdTrace::Options options;
        options.capacity = capacity;
        options.report = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        return options;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// A trace into t.vcd in a folder of its own.
struct TraceInFolder {
    explicit TraceInFolder(VcdTrace::Options options = {}) {
        trace = VcdTrace::Start(path, std::move(options), &error);
    }
    module_test::TempFolder folder;
    const std::string path = folder.Path() + "/t.vcd";
    std::string error;
    std::unique_ptr<VcdTrace> trace;
};

// Runs `body` in a child made by fork: its result as the child's exit status, -1 when the
// child did not end by itself.
template <typename Body>
int InChild(Body&& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(VcdText, EveryRoomLiesWhereItsOffsetSaysAndTakesItsScopeWhole) {
    const std::string header = lumbus_trace::HeaderText("origin", "date");
    for (int scope = 0; scope < lumbus_trace::kScopes; ++scope) {
        const std::string room =
            header.substr(lumbus_trace::ScopeOffset(scope), lumbus_trace::kScopeRoom);
        EXPECT_EQ(room.rfind("$comment room for the scope", 0), 0u) << scope;
        EXPECT_EQ(room.back(), '\n');
        // The longest name still leaves the room's end a line end.
        const std::string text = lumbus_trace::ScopeText(scope, "123456789012345678");
        ASSERT_EQ(text.size(), lumbus_trace::kScopeRoom);
        EXPECT_NE(text.find("$upscope $end"), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
    }
    // Then the time 0 and its $dumpvars section, a blank slot for each room.
    const std::size_t end = lumbus_trace::ScopeOffset(lumbus_trace::kScopes);
    const std::string dump = "$enddefinitions $end\n#0\n$dumpvars\n";
    EXPECT_EQ(header.substr(end, dump.size()), dump);
    for (int scope = 0; scope < lumbus_trace::kScopes; ++scope) {
        const std::size_t at = lumbus_trace::DumpOffset(scope);
        EXPECT_EQ(header.substr(at, lumbus_trace::kDumpRoom),
                  std::string(lumbus_trace::kDumpRoom - 1, ' ') + "\n")
            << scope;
        EXPECT_EQ(lumbus_trace::DumpText(scope).size(), lumbus_trace::kDumpRoom);
    }
    EXPECT_EQ(header.substr(lumbus_trace::DumpOffset(lumbus_trace::kScopes)), "$end\n");
    // The longest name in front of every wire's name still fits its room.
    EXPECT_EQ(lumbus_trace::ScopeText(31, "123456789012345678", true).size(),
              lumbus_trace::kScopeRoom);
    // A long origin cannot push the rooms away.
    EXPECT_EQ(lumbus_trace::HeaderText(std::string(5000, 'x'), "d\nd").size(), header.size());
}

TEST(VcdText, ScopeNamesAreOneWordOfPrintableBytes) {
    struct Case {
        std::string given, name;
    } const cases[] = {
        {"LUMBUS01", "LUMBUS01"},
        {"A B\tC", "A_B_C"},
        {"\xe3\x81\x82", "___"},
        {"", "_"},
        {"0123456789ABCDEFGH", "0123456789ABCDE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumbus_trace::ScopeName(c.given), c.name) << c.given;
    }
}

TEST(VcdTrace, WritesTheBytesAsWiresStampedWithTheirTimes) {
    Reports reports;
    TraceInFolder file(reports.Options());
    ASSERT_TRUE(file.trace) << file.error;
    VcdTrace* const trace = file.trace.get();
    const std::string& path = file.path;
    const int a = trace->Scope("MOD A");
    const int b = trace->Scope("B");
    EXPECT_EQ(trace->Scope("MOD A"), a);  // the same module again: its scope
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    const Clock::time_point t0 = trace->Begin();
    trace->Record(a, Line::Leds, 0x81, t0 + 10us);
    trace->Record(a, Line::Switches, 0xFF, t0 + 10us);
    trace->Record(b, Line::Leds, 0x01, t0 + 15us);
    trace->Record(a, Line::Leds, 0x81, t0 + 20us);      // no change: nothing written
    trace->Record(a, Line::Switches, 0xF7, t0 + 30us);  // SW3 pressed
    trace->Record(a, Line::Leds, 0x08, t0 + 30us);
    trace->Record(b, Line::Leds, 0x02, t0 + 5us);  // earlier than the last: stamped 30 us
    trace->Record(a, Line::Leds, 0x18, t0 - 1s);   // before the start: likewise
    ASSERT_TRUE(trace->Flush(kLimit));

    // Whole while it runs.
    VcdReader running;
    ASSERT_TRUE(running.ReadFile(path)) << running.Error();
    EXPECT_EQ(running.Scopes(), (std::vector<std::string>{"MOD_A", "B"}));
    // Two modules in the file: each wire's name carries its module's, the first's too.
    const std::vector<std::string> names = running.WireNames("MOD_A");
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "MOD_A_LED0");
    EXPECT_EQ(names.back(), "MOD_A_SW7");
    EXPECT_EQ(running.WireNames("B").front(), "B_LED0");
    // Every wire 0 from time 0 to the module's first exchange.
    EXPECT_EQ(running.ByteAt("MOD_A", "LED", 0), 0x00);
    EXPECT_EQ(running.ByteAt("MOD_A", "LED", 9), 0x00);
    EXPECT_EQ(running.ByteAt("B", "SW", 14), 0x00);
    EXPECT_EQ(running.ByteAt("MOD_A", "LED", 10), 0x81);
    EXPECT_EQ(running.ByteAt("MOD_A", "SW", 29), 0x00);
    EXPECT_EQ(running.ByteAt("MOD_A", "SW", 30), 0x08);
    EXPECT_EQ(running.ByteAt("B", "LED", 15), 0x01);
    // A change stamped earlier than what is written, or before the start, goes in at the
    // last time written, never before it. Which time that is depends on how the writer
    // took the changes: in one batch, 30 us; where it wrote the 30 us changes before these
    // came, the microsecond after each batch that it writes to give its last changes a length
    // (so at most 33 us).
    EXPECT_EQ(running.ByteAt("MOD_A", "LED", 29), 0x81);
    EXPECT_EQ(running.ByteAt("B", "LED", 29), 0x01);
    EXPECT_EQ(running.ByteAt("MOD_A", "LED", 33), 0x18);
    EXPECT_EQ(running.ByteAt("B", "LED", 33), 0x02);
    const std::vector<uint8_t> leds = running.Bytes("MOD_A", "LED");
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.front(), 0x81);
    EXPECT_EQ(leds.back(), 0x18);

    const Clock::time_point before = Clock::now();
    trace->Stop(kLimit);
    trace->Record(a, Line::Leds, 0x00);  // after the end: dropped
    VcdReader ended;
    ASSERT_TRUE(ended.ReadFile(path)) << ended.Error();
    EXPECT_GE(ended.End(), static_cast<uint64_t>((before - t0) / 1us));  // the end time
    EXPECT_EQ(ended.ByteAt("MOD_A", "LED", ended.End()), 0x18);
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_FALSE(trace->Failed());
}

TEST(VcdTrace, AModulePastTheRoomsIsNotTracedAndSaidOnce) {
    Reports reports;
    TraceInFolder file(reports.Options());
    ASSERT_TRUE(file.trace) << file.error;
    VcdTrace* const trace = file.trace.get();
    for (int i = 0; i < lumbus_trace::kScopes; ++i) {
        ASSERT_EQ(trace->Scope("M" + std::to_string(i)), i);
    }
    EXPECT_EQ(trace->Scope("ONE MORE"), -1);
    EXPECT_EQ(trace->Scope("AND ANOTHER"), -1);
    EXPECT_EQ(trace->Scope("M7"), 7);
    trace->Stop(kLimit);
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(file.path)) << reader.Error();
    EXPECT_EQ(reader.Scopes().size(), static_cast<std::size_t>(lumbus_trace::kScopes));
    const auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("has room for 32 modules: ONE_MORE"), std::string::npos) << lines[0];
}

// A file that cannot be written gives no trace and the reason.
TEST(VcdTrace, AFileThatCannotBeWrittenIsRefusedWithTheReason) {
    module_test::TempFolder folder;
    const std::string fifo = folder.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name, path, reason;
    } const cases[] = {
        {"no folder", folder.Path() + "/none/t.vcd", "No such file or directory"},
        {"a device", "/dev/full",
         "it is not a regular file; a trace is written into a regular file only"},
        {"a folder", folder.Path(), "Is a directory"},
        {"a pipe without a reader", fifo,
         "it is a pipe or socket; a trace is written into a regular file only"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(VcdTrace::Start(c.path, {}, &error)) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
}

// A link where the trace is to go, to another file or to none, is not followed: the file it
// names stays as it was, and none is made.
TEST(VcdTrace, ALinkIsNotFollowed) {
    module_test::TempFolder folder;
    const std::string victim = folder.Path() + "/victim";
    { std::ofstream(victim) << "the victim's own text\n"; }
    const std::string absent = folder.Path() + "/absent";
    for (const std::string& target : {victim, absent}) {
        const std::string path = folder.Path() + "/run.vcd";
        std::filesystem::remove(path);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        std::string error;
        EXPECT_FALSE(VcdTrace::Start(path, {}, &error)) << target;
        EXPECT_EQ(error, "it is a symbolic link, which a trace does not follow");
    }
    EXPECT_EQ(FileText(victim), "the victim's own text\n");
    EXPECT_FALSE(std::filesystem::exists(absent));
}

// A pipe with a reader is refused at once too, before anything is written into it: the
// reader sees its end and no byte.
TEST(VcdTrace, APipeWithAReaderIsRefusedAtOnce) {
    module_test::TempFolder folder;
    const std::string fifo = folder.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string error;
    EXPECT_FALSE(VcdTrace::Start(fifo, {}, &error));
    EXPECT_EQ(error, "it is a pipe or socket; a trace is written into a regular file only");
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // the writer has come and gone, writing nothing
    ::close(reader);
}

// Another user's file is left as it is, though this user may write it.
TEST(VcdTrace, AnotherUsersFileIsNotOverwritten) {
    module_test::TempFolder folder;
    const std::string path = folder.Path() + "/theirs.vcd";
    { std::ofstream(path) << "their text\n"; }
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
    // The file is this user's; the attempt is made by another (nobody), which only root can
    // become. Other users than root try their own file, which they may overwrite.
    const bool asNobody = ::geteuid() == 0;
    EXPECT_EQ(InChild([&] {
                  if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                      return 3;
                  }
                  std::string error;
                  const bool started = VcdTrace::Start(path, {}, &error) != nullptr;
                  if (!asNobody) {
                      return started ? 0 : 1;
                  }
                  const std::string said =
                      "it belongs to another user (uid 0), whose file a "
                      "trace does not overwrite";
                  return !started && error == said ? 0 : 1;
              }),
              0);
    if (asNobody) {
        EXPECT_EQ(FileText(path), "their text\n");
    }
}

// A header that cannot be written whole (the file may not grow: as a full disk) gives no
// trace and the reason, and leaves the file empty.
TEST(VcdTrace, AHeaderThatCannotBeWrittenIsRefused) {
    module_test::TempFolder folder;
    const std::string path = folder.Path() + "/t.vcd";
    EXPECT_EQ(InChild([&] {
                  ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead
                  const rlimit limit{1000, 1000};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  std::string error;
                  const bool refused = !VcdTrace::Start(path, {}, &error);
                  return refused && error == "File too large" ? 0 : 1;
              }),
              0);
    EXPECT_EQ(FileText(path), "");
}

TEST(VcdTrace, AFolderWithoutPermissionIsRefused) {
    module_test::TempFolder folder;
    const std::string locked = folder.Path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    // root passes every permission: the attempt is made by an ordinary user then, in a child.
    EXPECT_EQ(InChild([&] {
                  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                      return 3;
                  }
                  std::string error;
                  const bool refused = !VcdTrace::Start(locked + "/t.vcd", {}, &error);
                  return refused && error == "Permission denied" ? 0 : 1;
              }),
              0);
}

TEST(VcdTrace, TheSamePathTwiceIsRefusedAndTheFirstTraceKeptWhole) {
    TraceInFolder file;
    ASSERT_TRUE(file.trace) << file.error;
    auto& first = file.trace;
    const std::string& path = file.path;
    std::string error;
    const int scope = first->Scope("FIRST");
    first->Record(scope, Line::Leds, 0x55);
    ASSERT_TRUE(first->Flush(kLimit));
    // Another opening of the file, as another program makes it.
    EXPECT_FALSE(VcdTrace::Start(path, {}, &error));
    EXPECT_EQ(error, "another program is writing a trace into it");
    first->Record(scope, Line::Leds, 0xAA);
    first->Stop(kLimit);
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(path)) << reader.Error();
    EXPECT_EQ(reader.Bytes("FIRST", "LED"), (std::vector<uint8_t>{0x55, 0xAA}));
    // One module in the file: the wires' plain names.
    const std::vector<std::string> names = reader.WireNames("FIRST");
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "LED0");
    EXPECT_EQ(names.back(), "SW7");
    // Free again once the first has gone.
    first.reset();
    EXPECT_TRUE(VcdTrace::Start(path, {}, &error)) << error;
}

// A write that fails midway (the file may grow no further: as a full disk) leaves the file
// whole up to its last record, says so once, and takes nothing more.
TEST(VcdTrace, AWriteThatFailsLeavesTheRecordsBeforeIt) {
    module_test::TempFolder folder;
    const std::string path = folder.Path() + "/t.vcd";
    ASSERT_EQ(InChild([&] {
                  Reports reports;
                  std::string error;
                  auto trace = VcdTrace::Start(path, reports.Options(), &error);
                  if (!trace) {
                      return 2;
                  }
                  const int scope = trace->Scope("S");
                  trace->Record(scope, Line::Leds, 0x01);
                  trace->Flush(kLimit);
                  // From here on a write past 2 KiB more fails (EFBIG) instead of raising SIGXFSZ.
                  ::signal(SIGXFSZ, SIG_IGN);
                  struct stat status {};
                  ::stat(path.c_str(), &status);
                  const rlimit limit{static_cast<rlim_t>(status.st_size + 2048),
                                     static_cast<rlim_t>(status.st_size + 2048)};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  for (int i = 0; i < 2000 && !trace->Failed(); ++i) {
                      trace->Record(scope, Line::Leds,
                                    static_cast<uint8_t>(i % 2 == 0 ? 0xF0 : 0x0F));
                      trace->Flush(kLimit);
                  }
                  trace->Record(scope, Line::Leds, 0x00);
                  trace->Stop(kLimit);
                  const auto lines = reports.Lines();
                  const bool said = lines.size() == 1 &&
                                    lines[0].find("File too large") != std::string::npos &&
                                    lines[0].find(path) != std::string::npos;
                  return trace->Failed() && said ? 0 : 1;
              }),
              0);
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(path)) << reader.Error();
    const std::string text = FileText(path);
    EXPECT_EQ(text.back(), '\n');  // ends with a whole line
    const auto bytes = reader.Bytes("S", "LED");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.front(), 0x01);
    EXPECT_NE(bytes.back(), 0x00);  // nothing after the failure
}

// However many changes come, the buffer holds its capacity: the changes that find it full
// are left out, counted and said, and the file stays whole.
TEST(VcdTrace, AFullBufferLeavesChangesOutAndCountsThem) {
    Reports reports;
    TraceInFolder file(reports.Options(1));
    ASSERT_TRUE(file.trace) << file.error;
    VcdTrace* const trace = file.trace.get();
    constexpr int kThreads = 2;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int scope = trace->Scope("T" + std::to_string(t));
            for (int i = 0; i < kEach; ++i) {
                trace->Record(scope, Line::Leds, static_cast<uint8_t>(i % 255 + 1));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    trace->Stop(kLimit);
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(file.path)) << reader.Error();
    const uint64_t left = trace->LeftOut();
    std::size_t kept = 0;
    for (int t = 0; t < kThreads; ++t) {
        kept += reader.Bytes("T" + std::to_string(t), "LED").size();
    }
    EXPECT_LE(kept + left, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_GT(kept, 0u);
    const auto lines = reports.Lines();
    if (left == 0) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("cannot keep up"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("left out " + std::to_string(left) + " changes"), std::string::npos)
            << lines[1];
    }
}

// A child made by fork writes nothing into its parent's trace and ends without waiting for
// a writer that it does not have; the parent's trace goes on.
TEST(VcdTrace, AForkedChildLeavesTheParentsTraceAlone) {
    TraceInFolder file;
    ASSERT_TRUE(file.trace) << file.error;
    VcdTrace* const trace = file.trace.get();
    const int scope = trace->Scope("P");
    trace->Record(scope, Line::Leds, 0x01);
    EXPECT_EQ(InChild([&] {
                  trace->Record(scope, Line::Leds, 0xEE);
                  const bool flushed = trace->Flush(kLimit);  // nothing to wait for
                  trace->Stop(kLimit);
                  return flushed ? 0 : 1;
              }),
              0);
    trace->Record(scope, Line::Leds, 0x02);
    trace->Stop(kLimit);
    VcdReader reader;
    ASSERT_TRUE(reader.ReadFile(file.path)) << reader.Error();
    EXPECT_EQ(reader.Bytes("P", "LED"), (std::vector<uint8_t>{0x01, 0x02}));
}

}  // namespace
