#include "folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace lumbus_wire {

namespace {

constexpr std::string_view kNamePrefix = "m-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kLockSuffix = ".lock";
constexpr char kHexDigits[] = "0123456789abcdef";

std::string Hex(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        // Made unsigned first, since a negative char would shift to a negative index. "M" (0x4D)
        // becomes "4d".
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0f]);
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;  // upper case is not what SocketName writes, so not one of ours
}

// `path` without trailing slashes and "/." components: either would make the kernel follow
// a link that O_NOFOLLOW should refuse ("link/" and "link/." are "link").
std::string WithoutTrailingSlashes(std::string path) {
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
        } else {
            return path;
        }
    }
}

// The path under which this process reaches its open descriptor `fd`.
std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The serial that "m-<hex><suffix>" stands for, as SocketName and LockName write it.
std::optional<std::string> SerialOfName(std::string_view name, std::string_view suffix) {
    if (!name.starts_with(kNamePrefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view hex =
        name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - suffix.size());
    if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxSerial) {
        return std::nullopt;
    }
    std::string serial;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        serial.push_back(static_cast<char>(high << 4 | low));
    }
    return serial;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

}  // namespace

std::string ModuleFolder() {
    const char* dir = std::getenv("LUMBUS_MODULE_DIR");
    // A variable set to nothing counts as unset.
    if (dir != nullptr && *dir != '\0') {
        return WithoutTrailingSlashes(dir);
    }
    // The XDG rules say a relative runtime directory is to be ignored.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return WithoutTrailingSlashes(runtime) + "/lumbus-modules";
    }
    return "/tmp/lumbus-modules-" + std::to_string(::geteuid());
}

bool OpenModuleFolder(const std::string& given, bool create, lumbus_posix::UniqueFd* folder,
                      std::string* error) {
    const std::string path = WithoutTrailingSlashes(given);
    if (path == "." || path == ".." || path.ends_with("/..")) {
        // The last component would be reached through whatever came before it, a link too.
        *error = "the module folder " + given + " is not named by its own name (a path may " +
                 "not end in \".\" or \"..\")";
        return false;
    }
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create the module folder " + path + ": " + ErrnoText(errno);
        return false;
    }
    lumbus_posix::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
        const int why = errno;
        *error = "cannot open the module folder " + path + ": " +
                 (why == ELOOP || why == ENOTDIR ? "it is not a folder (a link is refused)"
                                                 : ErrnoText(why));
        return false;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        *error = "cannot examine the module folder " + path + ": " + ErrnoText(errno);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = "the module folder " + path + " belongs to another user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the module folder " + path + " is writable by other users";
        return false;
    }
    // Sockets in it are reached through the descriptor (SocketAddressIn): make sure that
    // way leads here.
    struct stat reached {};
    if (::stat(DescriptorPath(fd.Get()).c_str(), &reached) != 0) {
        *error = "the module folder " + path + " cannot be reached through /proc/self/fd (" +
                 (errno == ENOENT ? "is /proc mounted?" : ErrnoText(errno)) + ")";
        return false;
    }
    if (reached.st_dev != info.st_dev || reached.st_ino != info.st_ino) {
        *error = "the module folder " + path +
                 " cannot be reached through /proc/self/fd (it leads elsewhere: is the /proc "
                 "there another process's?)";
        return false;
    }
    *folder = std::move(fd);
    return true;
}

std::string SocketName(std::string_view serial) {
    return std::string(kNamePrefix) + Hex(serial) + std::string(kSocketSuffix);
}

std::string LockName(std::string_view serial) {
    return std::string(kNamePrefix) + Hex(serial) + std::string(kLockSuffix);
}

std::optional<std::string> SerialOfSocketName(std::string_view name) {
    return SerialOfName(name, kSocketSuffix);
}

std::optional<std::string> SerialOfLockName(std::string_view name) {
    return SerialOfName(name, kLockSuffix);
}

bool SocketAddressIn(int folder, const std::string& name, sockaddr_un* address, socklen_t* length) {
    return SocketAddress(DescriptorPath(folder), name, address, length);
}

bool SocketAddress(const std::string& folder, const std::string& name, sockaddr_un* address,
                   socklen_t* length) {
    const std::string path = folder + "/" + name;
    *address = {};
    address->sun_family = AF_UNIX;
    // Equal length is refused too, as the terminating zero needs a place: a 108-byte sun_path
    // holds at most 107 characters. The zero is copied and counted in *length.
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

std::string PeerRefusal(int socket, uint32_t* process) {
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool told = ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (process != nullptr) {
        *process = told && peer.pid > 0 ? static_cast<uint32_t>(peer.pid) : 0;
    }
    if (!told) {
        return "its user cannot be told: " + ErrnoText(errno);
    }
    if (peer.uid == ::geteuid()) {
        return {};
    }
    return "it is another user's (user id " + std::to_string(peer.uid) + ", process id " +
           std::to_string(peer.pid) + ")";
}

}  // namespace lumbus_wire
