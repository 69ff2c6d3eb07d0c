// What the emulated-chip test's two sides agree on: the guest program, which drives QEMU's
// emulated FT232BM through the driver layer, and the host side, which runs QEMU and plays
// the module behind the chip.
#pragma once

#include <cstdint>

namespace lumbus::emulated_chip {

// QEMU's usb-serial device: its product string is fixed, its serial number is ours.
inline constexpr const char* kSerial = "LMB00042";
inline constexpr const char* kDescription = "QEMU USB SERIAL";

// The module behind the chip answers each LED byte with one switch byte.
constexpr uint8_t SwitchByteFor(uint8_t led) {
    return static_cast<uint8_t>(~led ^ 0x5A);
}

// Lines the guest writes to its console. Once the guest prints kUnplugLine, the host peer
// goes away, which makes QEMU detach the chip; the guest's last line is kExitPrefix and the
// test program's exit status.
inline constexpr const char* kUnplugLine = "LUMBUS-GUEST: unplug the chip";
inline constexpr const char* kExitPrefix = "LUMBUS-GUEST: exit ";

}  // namespace lumbus::emulated_chip
