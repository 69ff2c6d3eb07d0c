// What the fuzz targets that run lumbus-module's core in their own process share: its
// options.
#pragma once

#include <chrono>
#include <string>

#include "ModuleCore.h"

namespace fuzz_module {

// A module of this serial with its sockets in `folder`, whose answers come without a wait
// (a latency would only slow each input down).
inline lumbus_module::ModuleOptions Options(const std::string& serial, const std::string& folder) {
    lumbus_module::ModuleOptions options;
    options.serial = serial;
    options.folder = folder;
    options.latency = std::chrono::microseconds(0);
    return options;
}

}  // namespace fuzz_module
