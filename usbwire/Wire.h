// lumbus-module's USB wires: the module's chip (ChipLink) offered to one USB host at a
// time over usbredir (--usbredir, QEMU's usb-redir and SPICE) or USB/IP (--usbip, the
// kernel's vhci-hcd). Each runs on a thread of its own
// beside the module's core.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ModuleCore.h"

namespace lumbus_usbwire {

enum class WireKind { Usbredir, Usbip };

// The default address of --usbip; any other is the user's choice (USB/IP has no
// authentication).
inline constexpr char kUsbipDefaultHost[] = "127.0.0.1";

class Wire {
public:
    virtual ~Wire() = default;
    // The wire's name: "usbredir" or "usbip".
    virtual std::string Name() const = 0;
    // Where it listens, as the user reads it ("127.0.0.1:3240", a path).
    virtual std::string Where() const = 0;
    // Ends the thread and lets the host go; closes the listening socket. Before the core
    // stops.
    virtual void Stop() = 0;
};

// Why `where` is not an address the wire takes, or an empty text.
std::string CheckWireAddress(WireKind kind, const std::string& where);

// Listens at `where` and serves the wire's host from a thread of its own, for `core`,
// which has not started yet; nothing, with the reason in *error, when it cannot listen.
// `onError` gets what goes wrong later (a host's protocol error), from the wire's thread.
std::unique_ptr<Wire> StartWire(WireKind kind, const std::string& where,
                                lumbus_module::ModuleCore& core,
                                std::function<void(const std::string&)> onError,
                                std::string* error);

}  // namespace lumbus_usbwire
