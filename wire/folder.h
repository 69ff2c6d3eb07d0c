// The folder in which running virtual modules appear, one socket each, and the names in
// it. The folder is private to the user: created 0700, refused when it is a link, when
// another user owns it or when anyone else may write to it. Only sockets owned by the
// user count; links inside it are never followed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace lumbus_wire {

// $LUMBUS_MODULE_DIR when set, else lumbus-modules in $XDG_RUNTIME_DIR, else
// /tmp/lumbus-modules-<uid>. Read anew on every call.
std::string ModuleFolder();

// Opens `path` as the module folder after the checks above. With `create` a missing
// folder is made (0700; its parent must exist). On failure *error says why.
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

// The address of `name` in `folder`; false when the path does not fit a socket address.
bool SocketAddress(const std::string& folder, const std::string& name, sockaddr_un* address,
                   socklen_t* length);

}  // namespace lumbus_wire
