// Where a USB wire listens: a Unix socket's path, or a TCP address and port.
#pragma once

#include <string>

#include "unique_fd.h"

namespace lumbus_usbwire {

struct ListenAddress {
    bool unix = false;
    std::string path;  // unix
    std::string host;  // TCP: a numeric address or a name
    std::string port;
};

// Reads `text`: PATH (anything with a '/', or without a ':') or HOST:PORT ([V6]:PORT for
// IPv6); with `portAlone`, a bare PORT is `defaultHost`:PORT and no path is taken. Port 0
// is any free port (Describe gives the one bound).
// False, with the reason in *error, when it is neither.
bool ParseListenAddress(const std::string& text, bool portAlone, const std::string& defaultHost,
                        ListenAddress* address, std::string* error);

// Binds and listens, non-blocking. A Unix socket gets mode 0600, and a socket file left by
// a program that has gone is replaced; one that still answers is not. Invalid, with the
// reason in *error, when that fails.
lumbus_posix::UniqueFd Listen(const ListenAddress& address, std::string* error);

// What the user reads for the address: the path, or HOST:PORT with the port bound.
std::string Describe(const ListenAddress& address, int fd);

// Makes an accepted TCP connection send each write at once: a USB request's short reply
// (a status packet, one switch byte) would otherwise wait for the peer's delayed
// acknowledgement, tens of milliseconds a round trip. Nothing for a Unix socket.
void SendAtOnce(int fd);

}  // namespace lumbus_usbwire
