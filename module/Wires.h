// The USB wires that lumbus-module's command line asks for (--usbredir, --usbip), started beside
// its core for the headless program and the window program alike.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "LineOutput.h"
#include "ModuleCore.h"
#include "Wire.h"

namespace lumbus_module {

// One USB wire at a time: the module's chip has one host.
struct WireOptions {
    std::string usbredir;  // --usbredir PATH|HOST:PORT; empty: none
    std::string usbip;     // --usbip [ADDRESS:]PORT; empty: none
};

// Starts the wires for `core`, which has not started yet; their errors go to `output` as
// error lines. Empty, with the reason in *error, when one cannot listen. The wires are to
// be stopped (or destroyed) before the core stops.
std::vector<std::unique_ptr<lumbus_usbwire::Wire>> StartWires(const WireOptions& options,
                                                              ModuleCore& core, LineOutput& output,
                                                              std::string* error);

// Says on `output` where each wire listens ("listening usbredir PATH", "listening usbip
// 127.0.0.1:3240"), once the core has started (after its "attached").
void AnnounceWires(const std::vector<std::unique_ptr<lumbus_usbwire::Wire>>& wires,
                   LineOutput& output);

}  // namespace lumbus_module
