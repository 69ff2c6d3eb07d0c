// The driver layer across fork, against a real lumbus-module program: a child made while
// another thread lists modules lists and opens without hanging, and a child that keeps its
// parent's handle finds it invalid and does not keep the module busy once the parent has
// closed it. The children make no thread of their own (ThreadSanitizer's rule after fork)
// and end with _exit, their status the test's verdict.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "module_test_support.h"
#include "unique_fd.h"

namespace module_test {
namespace {

using lumbus_posix::UniqueFd;
using ModuleProcess = TestModule;

// What a child found, as its exit status.
enum ChildStatus : int {
    kChildOk = 0,
    kChildNotListed = 10,
    kChildNotOpened = 11,
    kChildNoAnswer = 12,
    kChildHandleValid = 13,
    kChildPipe = 14,
};

// Waits for the child `pid` to end, at most the usual limit: its exit status, minus the
// signal that ended it, or nothing when it still runs then (it is killed: a hang).
std::optional<int> WaitChild(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, test_support::kLimitMs);
        ::close(pidfd);
        if (ready != 1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// In the child: the module listed, opened, answering, closed.
[[noreturn]] void ListAndOpen(const std::string& serial) {
    uint32_t count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || count != 1) {
        ::_exit(kChildNotListed);
    }
    std::string text = serial;
    FT_HANDLE handle = nullptr;
    if (FT_OpenEx(text.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
        ::_exit(kChildNotOpened);
    }
    FT_SetTimeouts(handle, kPatientReadMs, 0);
    const uint8_t led = 0x0F;
    uint8_t answer = 0;
    uint32_t moved = 0;
    if (FT_Write(handle, &led, 1, &moved) != FT_OK || moved != 1 ||
        FT_Read(handle, &answer, 1, &moved) != FT_OK || moved != 1) {
        ::_exit(kChildNoAnswer);
    }
    ::_exit(FT_Close(handle) == FT_OK ? kChildOk : kChildNoAnswer);
}

class ForkTest : public ModuleTest {};

// A thread lists all along while children are made: each child lists the module and opens
// it (the parent never does), exchanges and ends; none waits for a lock that the listing
// thread held at the fork.
TEST_F(ForkTest, ChildrenMadeWhileAThreadListsListAndOpen) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--serial", "FORK-A"}, folder_.Path()));
    ASSERT_EQ(CountUntil(1), 1);
    std::mutex mutex;
    std::condition_variable listed;
    bool stop = false;  // guarded by mutex, as listings
    int listings = 0;
    std::thread lister([&] {
        for (;;) {
            Count();
            std::string serial;
            ListByIndex(0, FT_OPEN_BY_SERIAL_NUMBER, &serial);
            std::lock_guard lock(mutex);
            if (stop) {
                return;
            }
            ++listings;
            listed.notify_all();
        }
    });
    for (int child = 0; child < 20; ++child) {
        // Each fork after a listing more, so that the forks meet the thread at work.
        // A failure breaks off rather than returns: the lister must be stopped and joined.
        {
            std::unique_lock lock(mutex);
            const int seen = listings;
            const bool more =
                listed.wait_for(lock, test_support::kLimit, [&] { return listings > seen; });
            EXPECT_TRUE(more) << "the lister stopped listing";
            if (!more) {
                break;
            }
        }
        const pid_t pid = ::fork();
        EXPECT_GE(pid, 0);
        if (pid < 0) {
            break;
        }
        if (pid == 0) {
            ListAndOpen("FORK-A");
        }
        EXPECT_EQ(WaitChild(pid), kChildOk) << "child " << child;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    lister.join();
}

// The parent's handle is invalid in the child, and the child's copy of its connection is
// gone: once the parent closes the handle, the module is free, and opens again, while the
// child still runs.
TEST_F(ForkTest, AChildKeepingTheParentsHandleDoesNotKeepTheModuleBusy) {
    ModuleProcess module;
    ASSERT_TRUE(module.StartAttached({"--serial", "FORK-B"}, folder_.Path()));
    const FT_HANDLE handle = OpenBySerial("FORK-B");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(module.Next("open"));
    // One pipe each way. Each side closes the ends that are the other's, so that either
    // side's end is an end of file to the other: a child that dies before it speaks, or a
    // parent that gives up, leaves nobody waiting without end.
    int fds[4];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fds + 2, O_CLOEXEC), 0);
    UniqueFd fromChild(fds[0]);
    UniqueFd toParent(fds[1]);
    UniqueFd fromParent(fds[2]);
    UniqueFd toChild(fds[3]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fromChild.Reset();
        toChild.Reset();
        const uint8_t led = 0x01;
        uint32_t moved = 0;
        uint32_t waiting = 0;
        const bool invalid = FT_Write(handle, &led, 1, &moved) == FT_INVALID_HANDLE &&
                             FT_GetQueueStatus(handle, &waiting) == FT_INVALID_HANDLE &&
                             FT_Close(handle) == FT_INVALID_HANDLE;
        const char said = invalid ? 'y' : 'n';
        char go = 0;
        // Told, it waits until the parent is done: it runs through the parent's close.
        if (::write(toParent.Get(), &said, 1) != 1 || ::read(fromParent.Get(), &go, 1) != 1) {
            ::_exit(kChildPipe);
        }
        ::_exit(invalid ? kChildOk : kChildHandleValid);
    }
    toParent.Reset();
    fromParent.Reset();
    pollfd heard{fromChild.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&heard, 1, test_support::kLimitMs), 1) << "the child said nothing";
    char said = 0;
    ASSERT_EQ(::read(fromChild.Get(), &said, 1), 1);
    EXPECT_EQ(said, 'y');
    ASSERT_EQ(FT_Close(handle), FT_OK);
    EXPECT_TRUE(module.Next("close"));  // the session ended although the child runs
    const FT_HANDLE again = OpenBySerial("FORK-B");
    EXPECT_NE(again, nullptr);
    if (again != nullptr) {
        EXPECT_EQ(Exchange(again, 0x02), 0xFF);
        EXPECT_EQ(FT_Close(again), FT_OK);
    }
    const char go = 'g';
    EXPECT_EQ(::write(toChild.Get(), &go, 1), 1);
    EXPECT_EQ(WaitChild(pid), kChildOk);
}

}  // namespace
}  // namespace module_test
