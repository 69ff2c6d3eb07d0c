// lumbus doctor: why a module is or is not usable for this user on this machine, and what to
// do. Each check looks at one thing (a chip's node, its kernel driver, the udev rule, the
// module folder, a virtual module's socket) and says what it found, how bad that is, and
// the fix where it is not ok. The facts come from sysfs, /dev, udev's properties, /proc and
// the module folder as they are now; nothing is opened but to try whether it may be.
#pragma once

#include <string>
#include <vector>

namespace lumbus_cli {

enum class Verdict { Ok, Warning, Failure };

struct Check {
    std::string name;  // what was looked at: "chip 1-1.4", "module folder"
    Verdict verdict = Verdict::Ok;
    std::string finding;  // what was found, in a sentence without its full stop
    std::string fix;      // what to do; empty when the verdict is Ok
};

struct Diagnosis {
    std::vector<Check> checks;
    bool usable = false;  // some module can be opened by this user now
};

// The checks, in order: the versions, the udev rule and udev, each FTDI chip of the USB ids
// that the library lists, the module folder, each virtual module in it.
Diagnosis Diagnose();

// A check a line: verdict, name, finding and fix, tab-separated (the fix empty when ok).
std::string DoctorText(const Diagnosis& diagnosis);
// The same as one JSON object: {"usable": bool, "checks": [{"check", "verdict", "finding",
// "fix"}, ...]}, with a line end.
std::string DoctorJson(const Diagnosis& diagnosis);

// The word of a verdict: "ok", "warning", "failure".
const char* VerdictWord(Verdict verdict);

}  // namespace lumbus_cli
