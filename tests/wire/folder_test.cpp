// The module folder's rules: where it is, the names in it and the addresses of its sockets.
// What the driver and the module do with a folder they refuse is tested with them
// (tests/module: FolderRefusalTest, BadFolderTest); here, what they rest on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "folder.h"
#include "temp_folder.h"
#include "unique_fd.h"

namespace {

TEST(SocketNameTest, StandsForItsSerialAndNothingElseDoes) {
    for (const std::string serial : {"", "LUMBUS01", "../x/../", "a b\xff", "123456789012345"}) {
        const std::string name = lumbus_wire::SocketName(serial);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(lumbus_wire::SerialOfSocketName(name), serial);
        EXPECT_NE(lumbus_wire::LockName(serial), name);
        // The lock's name stands for the same serial, which the folder's watch reads back.
        EXPECT_EQ(lumbus_wire::SerialOfLockName(lumbus_wire::LockName(serial)), serial);
        EXPECT_FALSE(lumbus_wire::SerialOfLockName(name)) << name;
    }
    for (const char* other : {"m-4.sock", "m-4G.sock", "m-4A.sock", "x-41.sock", "m-41.lock",
                              "m-41.sock2", "m-00112233445566778899aabbccddeeff.sock"}) {
        EXPECT_FALSE(lumbus_wire::SerialOfSocketName(other)) << other;
    }
}

// A socket's address holds its whole path and the NUL; a path that does not fit is refused.
TEST(SocketNameTest, AddressFitsOrIsRefused) {
    sockaddr_un address{};
    socklen_t length = 0;
    const std::size_t room = sizeof address.sun_path - 1;  // path bytes besides the NUL
    const std::string name = "m-41.sock";
    const std::string fits = "/" + std::string(room - name.size() - 2, 'f');
    ASSERT_TRUE(lumbus_wire::SocketAddress(fits, name, &address, &length));
    EXPECT_EQ(std::string(address.sun_path), fits + "/" + name);
    EXPECT_EQ(length, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + room + 1));
    EXPECT_FALSE(lumbus_wire::SocketAddress(fits + "f", name, &address, &length));
}

// The folder's place comes from the environment, read anew on every call.
class ModuleFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = ::getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
        }
    }
    static void Set(const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    static constexpr const char* kNames[] = {"LUMBUS_MODULE_DIR", "XDG_RUNTIME_DIR"};
    std::vector<std::optional<std::string>> saved_;
};

struct Place {
    const char* name;
    const char* moduleDir;   // LUMBUS_MODULE_DIR, unset when null
    const char* runtimeDir;  // XDG_RUNTIME_DIR, unset when null
    std::string folder;
};

class PlaceTest : public ModuleFolderTest, public ::testing::WithParamInterface<Place> {};

TEST_P(PlaceTest, IsChosenFromTheEnvironment) {
    Set("LUMBUS_MODULE_DIR", GetParam().moduleDir);
    Set("XDG_RUNTIME_DIR", GetParam().runtimeDir);
    EXPECT_EQ(lumbus_wire::ModuleFolder(), GetParam().folder);
}

const std::string kFallback = "/tmp/lumbus-modules-" + std::to_string(::geteuid());

// A trailing slash or "/." would make the kernel follow a link that the folder's checks
// refuse.
INSTANTIATE_TEST_SUITE_P(
    Environments, PlaceTest,
    ::testing::Values(Place{"ModuleDir", "/m/dir", "/run/user/7", "/m/dir"},
                      Place{"ModuleDirTrailingSlashes", "/m/dir//", nullptr, "/m/dir"},
                      Place{"ModuleDirTrailingDots", "/m/dir/././", nullptr, "/m/dir"},
                      Place{"ModuleDirInnerDotKept", "/m/./dir", nullptr, "/m/./dir"},
                      Place{"ModuleDirRoot", "/", nullptr, "/"},
                      Place{"EmptyModuleDir", "", "/run/user/7", "/run/user/7/lumbus-modules"},
                      Place{"RuntimeDir", nullptr, "/run/user/7/", "/run/user/7/lumbus-modules"},
                      Place{"RelativeRuntimeDirIgnored", nullptr, "run/user/7", kFallback},
                      Place{"Neither", nullptr, nullptr, kFallback}),
    [](const auto& row) { return std::string(row.param.name); });

// Opening: a folder that is missing is made only when asked, and made private; what is not a
// folder is refused. (Links, other users' folders and folders others may write to: the
// driver's and the module's tests, with the texts they pass on.)
TEST(OpenModuleFolderTest, MakesAMissingFolderPrivateOnlyWhenAsked) {
    const module_test::TempFolder temp;
    const std::string path = temp.Path() + "/modules";
    lumbus_posix::UniqueFd folder;
    std::string error;
    EXPECT_FALSE(lumbus_wire::OpenModuleFolder(path, false, &folder, &error));
    EXPECT_EQ(error, "cannot open the module folder " + path + ": No such file or directory");
    EXPECT_FALSE(folder.Valid());

    // Private by itself, not by the process's mask.
    const mode_t mask = ::umask(0);
    const bool made = lumbus_wire::OpenModuleFolder(path, true, &folder, &error);
    ::umask(mask);
    ASSERT_TRUE(made) << error;
    EXPECT_TRUE(folder.Valid());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_TRUE(lumbus_wire::OpenModuleFolder(path, true, &folder, &error)) << "there already";
}

TEST(OpenModuleFolderTest, RefusesAFile) {
    const module_test::TempFolder temp;
    const std::string path = temp.Path() + "/file";
    ASSERT_TRUE(lumbus_posix::UniqueFd(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)).Valid());
    lumbus_posix::UniqueFd folder;
    std::string error;
    EXPECT_FALSE(lumbus_wire::OpenModuleFolder(path, true, &folder, &error));
    EXPECT_EQ(error,
              "cannot open the module folder " + path + ": it is not a folder (a link is refused)");
}

// A socket in the folder is reached through the folder's descriptor, whatever its path is
// and whatever that path names later: bound and connected there, however long the path.
TEST(OpenModuleFolderTest, SocketsAreReachedThroughTheDescriptor) {
    const module_test::TempFolder temp;
    std::string path = temp.Path();
    while (path.size() < 200) {
        path += "/" + std::string(60, 'd');
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    lumbus_posix::UniqueFd folder;
    std::string error;
    ASSERT_TRUE(lumbus_wire::OpenModuleFolder(path, false, &folder, &error)) << error;
    sockaddr_un address{};
    socklen_t length = 0;
    const std::string name = lumbus_wire::SocketName("123456789012345") + ".new";
    ASSERT_TRUE(lumbus_wire::SocketAddressIn(folder.Get(), name, &address, &length));
    EXPECT_EQ(std::string(address.sun_path),
              "/proc/self/fd/" + std::to_string(folder.Get()) + "/" + name);
    const lumbus_posix::UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listening.Get(), 1), 0);
    struct stat info {};
    ASSERT_EQ(::lstat((path + "/" + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    // The path now names another folder: the descriptor still leads to this one.
    ASSERT_EQ(::rename(path.c_str(), (path + "-moved").c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const lumbus_posix::UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    EXPECT_EQ(lumbus_wire::PeerRefusal(client.Get()), "");  // this user at both ends
}

// "link/." and "x/.." do not name the folder by its own name: the kernel would follow the
// link, or use whatever the part before leads to.
TEST(OpenModuleFolderTest, RefusesAPathThatEndsInDots) {
    const module_test::TempFolder temp;
    const std::string link = temp.Path() + "/link";
    ASSERT_EQ(::symlink(temp.Path().c_str(), link.c_str()), 0);
    lumbus_posix::UniqueFd folder;
    std::string error;
    for (const std::string& dotted : {link + "/.", link + "/./", link + "/./."}) {
        EXPECT_FALSE(lumbus_wire::OpenModuleFolder(dotted, false, &folder, &error)) << dotted;
        EXPECT_EQ(error, "cannot open the module folder " + link +
                             ": it is not a folder (a link is refused)");
    }
    for (const std::string& dotted : {link + "/..", temp.Path() + "/..", std::string("..")}) {
        EXPECT_FALSE(lumbus_wire::OpenModuleFolder(dotted, false, &folder, &error)) << dotted;
        EXPECT_EQ(error, "the module folder " + dotted +
                             " is not named by its own name (a path may not end in \".\" or "
                             "\"..\")");
    }
    EXPECT_FALSE(folder.Valid());
}

// Without /proc no socket in the folder can be reached: the folder is refused, and says why.
// The child process leaves /proc in a mount namespace of its own, which takes root.
TEST(OpenModuleFolderTest, WithoutProcTheFolderIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "leaving /proc in a mount namespace of its own takes root";
    }
    const module_test::TempFolder temp;
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string said = "could not leave /proc";
        lumbus_posix::UniqueFd folder;
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::umount2("/proc", MNT_DETACH) == 0) {
            said = lumbus_wire::OpenModuleFolder(temp.Path(), false, &folder, &said)
                       ? std::string("opened")
                       : said;
        }
        const ssize_t written = ::write(pipe[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n = 0; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(said, "the module folder " + temp.Path() +
                        " cannot be reached through /proc/self/fd (is /proc mounted?)");
}

}  // namespace
