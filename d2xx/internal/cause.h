// Why a call failed, in words, for FT_GetLastFailure; and what LUMBUS_DEBUG makes the
// library say on standard error.
//
// The cause belongs to the calling thread: every public call clears it as it begins, and
// whatever the call meets on its way (the layer, a back end, a port) sets it where the
// cause is known. The last one set before the call returns is the call's. A call that
// succeeds leaves it empty unless it came back short of what was asked (a read or a write
// cut off by its time-out, a listing that left a module out), which sets it too.
//
// Back ends and ports set it with SetLastCause on the thread that calls them, which is
// always the thread of the public call; no lock is needed.
#pragma once

#include <string>
#include <string_view>

namespace d2xx {

// Replaces the calling thread's cause with `text`: a lower-case clause that names the
// module and says what happened ("the module LUMBUS01 is busy in another program
// (process 4711)"), with the path where a file was refused, and the words of libusb or
// libftdi where they gave the failure.
void SetLastCause(std::string text);
// Sets `text` only when nothing set a cause yet in this call: a layer's general words
// under a back end's more exact ones.
void SetLastCauseIfNone(std::string text);
bool HasLastCause();
// "<name> is busy in another program", then what is known of the holder ("process 4711
// (lumbus-demo)"), and where to learn more: the one wording of a busy module.
std::string BusyCause(const std::string& name, const std::string& holder);
// Where the causes of a module that cannot be used point the user.
inline constexpr std::string_view kDoctorHint = "lumbus doctor says more";
const std::string& LastCause();
// Empties it; every public call does this as it begins.
void ClearLastCause();

// True when LUMBUS_DEBUG was set to anything but "" or "0" when the library first looked
// (once a process, as libusb reads LIBUSB_DEBUG).
bool DebugOn();
// When DebugOn: "lumbus-d2xx: <text>" and a line end on standard error, in one write.
void Debug(std::string_view text);

}  // namespace d2xx
