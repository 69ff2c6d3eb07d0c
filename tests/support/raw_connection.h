// A connection of another program to a module, speaking the wire directly (a test that
// includes this links wire).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "folder.h"
#include "unique_fd.h"

namespace module_test {

// Connected to the module with `serial` in `folder`, blocking; invalid when it cannot be.
inline lumbus_posix::UniqueFd RawConnect(const std::string& folder, const std::string& serial) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!lumbus_wire::SocketAddress(folder, lumbus_wire::SocketName(serial), &address, &length)) {
        return {};
    }
    lumbus_posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return {};
    }
    return fd;
}

}  // namespace module_test
