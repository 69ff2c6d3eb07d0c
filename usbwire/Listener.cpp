#include "Listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace lumbus_usbwire {

namespace {

bool IsPort(const std::string& text) {
    unsigned port = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && status == std::errc{} && end == text.data() + text.size() &&
           port <= 65535;
}

}  // namespace

bool ParseListenAddress(const std::string& text, bool portAlone, const std::string& defaultHost,
                        ListenAddress* address, std::string* error) {
    *address = {};
    const std::size_t colon = text.rfind(':');
    if (portAlone && colon == std::string::npos) {
        if (!IsPort(text)) {
            *error = "\"" + text + "\" is not a port (0 to 65535; 0: any free one)";
            return false;
        }
        address->host = defaultHost;
        address->port = text;
        return true;
    }
    if (!portAlone && (text.find('/') != std::string::npos || colon == std::string::npos)) {
        if (text.empty()) {
            *error = "the socket's path is empty";
            return false;
        }
        address->unix = true;
        address->path = text;
        return true;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = text.substr(colon + 1);
    if (host.empty() || !IsPort(port)) {
        *error = "\"" + text + "\" is not HOST:PORT (a port from 0 to 65535; 0: any free one)";
        return false;
    }
    address->host = host;
    address->port = port;
    return true;
}

lumbus_posix::UniqueFd Listen(const ListenAddress& address, std::string* error) {
    using lumbus_posix::UniqueFd;
    if (address.unix) {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        if (address.path.size() >= sizeof name.sun_path) {
            *error = "the socket's path is too long: " + address.path;
            return {};
        }
        std::memcpy(name.sun_path, address.path.c_str(), address.path.size() + 1);
        const auto* any = reinterpret_cast<const sockaddr*>(&name);
        struct stat old {};
        if (::lstat(address.path.c_str(), &old) == 0) {
            if (!S_ISSOCK(old.st_mode)) {
                *error = address.path + " exists and is not a socket";
                return {};
            }
            // Not blocking: a program that listens but does not accept (its backlog full)
            // would hold a blocking connect for as long as it does; it still listens.
            UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (probe.Valid() &&
                (::connect(probe.Get(), any, sizeof name) == 0 || errno == EAGAIN)) {
                *error = "another program listens on " + address.path;
                return {};
            }
            ::unlink(address.path.c_str());  // left by a program that has gone
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid() || ::fchmod(fd.Get(), 0600) != 0 ||
            ::bind(fd.Get(), any, sizeof name) != 0 || ::listen(fd.Get(), 4) != 0) {
            *error = "cannot listen on " + address.path + ": " + std::strerror(errno);
            return {};
        }
        return fd;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
        rc != 0) {
        *error = "cannot find " + address.host + ": " + ::gai_strerror(rc);
        return {};
    }
    std::string reason = "no address";
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             at->ai_protocol));
        const int on = 1;
        if (fd.Valid() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd.Get(), at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd.Get(), 4) == 0) {
            ::freeaddrinfo(found);
            return fd;
        }
        reason = std::strerror(errno);
    }
    ::freeaddrinfo(found);
    *error = "cannot listen on " + address.host + ":" + address.port + ": " + reason;
    return {};
}

std::string Describe(const ListenAddress& address, int fd) {
    if (address.unix) {
        return address.path;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return address.host + ":" + address.port;
    }
    const std::string name = host;
    return (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
}

void SendAtOnce(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        return;
    }
    const int on = 1;
    // A failure leaves the connection working, only slower.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace lumbus_usbwire
