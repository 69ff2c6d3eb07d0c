// The sizes of the robustness runs: short by default, as scripts/test runs them; scripts/soak
// sets the long ones through the environment.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace e2e {

// The positive whole number in the environment variable `name`, or `fallback` when it is
// unset or not such a number.
inline int Setting(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

}  // namespace e2e
