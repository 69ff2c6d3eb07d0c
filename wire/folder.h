// The folder in which running virtual modules appear, one socket each, and the names in
// it. The folder is private to the user: created 0700, refused when it is a link, when
// another user owns it or when anyone else may write to it. Only sockets owned by the
// user count; links inside it are never followed. Once checked, the folder is used only
// through its open descriptor: sockets are bound and connected under a path that leads
// through that descriptor (SocketAddressIn), never by the folder's name again, so that a
// folder swapped for another after the check is never reached; and both ends of a
// connection check that the other is this user (PeerRefusal).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace lumbus_wire {

// $LUMBUS_MODULE_DIR when set, else lumbus-modules in $XDG_RUNTIME_DIR, else
// /tmp/lumbus-modules-<uid>. Read anew on every call.
std::string ModuleFolder();

// Opens `path` as the module folder after the checks above. With `create` a missing
// folder is made (0700; its parent must exist). A path that ends in "." or ".." names no
// folder by its own name and is refused, as is a folder that cannot be reached through
// /proc/self/fd (SocketAddressIn needs /proc). On failure *error says why.
bool OpenModuleFolder(const std::string& path, bool create, lumbus_posix::UniqueFd* folder,
                      std::string* error);

// Socket and lock file names of a serial. The serial comes from outside, so it is
// written in hex and can never make a path of its own: "m-<hex>.sock", "m-<hex>.lock".
std::string SocketName(std::string_view serial);
std::string LockName(std::string_view serial);
// The serial a socket name stands for; nothing for any other name.
std::optional<std::string> SerialOfSocketName(std::string_view name);
// The serial a lock file's name stands for; nothing for any other name.
std::optional<std::string> SerialOfLockName(std::string_view name);

// The address of `name` in the folder open as `folder`: /proc/self/fd/<folder>/<name>,
// which leads to that very folder whatever its path names now, and fits a socket address
// however long the folder's path is. False when the name does not fit.
bool SocketAddressIn(int folder, const std::string& name, sockaddr_un* address, socklen_t* length);

// The address of `name` in the folder at path `folder`, for programs that reach a module
// by path (tests, benchmarks); false when the path does not fit a socket address.
bool SocketAddress(const std::string& folder, const std::string& name, sockaddr_un* address,
                   socklen_t* length);

// Why the process at the other end of the connected socket `socket` is not to be talked to:
// it runs as another user than this one (the folder's owner), named by its user and process
// id; empty when it is this user. *process, when given, gets that process id as the kernel
// recorded it at the connect (0 when it cannot be told).
std::string PeerRefusal(int socket, uint32_t* process = nullptr);

}  // namespace lumbus_wire
