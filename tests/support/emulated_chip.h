// What the emulated-chip test's two sides agree on: the guest program, which drives QEMU's
// emulated FT232BM through the driver layer, and the host side, which runs QEMU and plays
// the module behind the chip.
#pragma once

#include <chrono>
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

// Where the programs that the runner is given besides the guest program lie in the guest.
inline constexpr const char* kGuestPrograms = "/lumbus/";

// Requests the guest prints, each answered by a line the host types into the guest's
// console: kDoneLine once it is carried out, kFailedLine when it cannot be.
// The host's module answers the next LED byte kLateAnswer late, and says kLateSentLine
// once that answer has gone to the chip.
inline constexpr const char* kLateRequest = "LUMBUS-GUEST: answer the next byte late";
inline constexpr std::chrono::milliseconds kLateAnswer{700};
// The chip itself is pulled out (QEMU's monitor: device_del) or plugged in (device_add);
// the module behind it stays.
inline constexpr const char* kPullRequest = "LUMBUS-GUEST: device_del the chip";
inline constexpr const char* kPlugRequest = "LUMBUS-GUEST: device_add the chip";

inline constexpr const char* kDoneLine = "LUMBUS-HOST: done";
inline constexpr const char* kFailedLine = "LUMBUS-HOST: failed";
inline constexpr const char* kLateSentLine = "LUMBUS-HOST: late answer sent";

}  // namespace lumbus::emulated_chip
