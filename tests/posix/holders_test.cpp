// The holders of a file, as /proc names them: this process, a child that opened it, and
// nobody for a file no one holds; and how they are put into words.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "holders.h"
#include "temp_folder.h"
#include "unique_fd.h"

namespace {

using lumbus_posix::Holder;
using lumbus_posix::HolderWords;
using lumbus_posix::ProcessesHolding;
using lumbus_posix::UniqueFd;

TEST(Holders, AreTheProcessesWithTheFileOpen) {
    module_test::TempFolder folder;
    const std::string path = folder.Path() + "/node";
    const std::string other = folder.Path() + "/other";
    UniqueFd mine(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(mine.Valid());
    UniqueFd created(::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    created.Reset();

    // A child opens the file, says so through the pipe, and holds it until told to go.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mine.Reset();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');

    const std::vector<Holder> holders = ProcessesHolding(path);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, std::min(::getpid(), child));
    EXPECT_EQ(holders[1].pid, std::max(::getpid(), child));
    EXPECT_FALSE(holders[0].name.empty());
    EXPECT_TRUE(ProcessesHolding(other).empty());
    EXPECT_TRUE(ProcessesHolding(folder.Path() + "/none").empty());

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        ::close(fd);
    }
    const std::vector<Holder> left = ProcessesHolding(path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].pid, ::getpid());
}

TEST(Holders, AreNamedWithTheirCommands) {
    EXPECT_EQ(HolderWords({}), "");
    EXPECT_EQ(HolderWords({{42, "lumbus-demo"}}), "process 42 (lumbus-demo)");
    EXPECT_EQ(HolderWords({{42, ""}}), "process 42");
    EXPECT_EQ(HolderWords({{1, "a"}, {2, ""}}), "processes 1 (a) and 2");
    EXPECT_EQ(HolderWords({{1, "a"}, {2, "b"}, {3, "c"}}), "processes 1 (a), 2 (b) and 3 (c)");
}

}  // namespace
