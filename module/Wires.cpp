/*
 * Starts a USB wire for each option that is not empty, usbredir before usbip, and later writes
 * where each one listens. Starting is all or nothing: the first failure drops the wires started
 * before it.
 */
#include "Wires.h"

#include <tuple>

namespace lumbus_module {

std::vector<std::unique_ptr<lumbus_usbwire::Wire>> StartWires(const WireOptions& options,
                                                              ModuleCore& core, LineOutput& output,
                                                              std::string* error) {
    std::vector<std::unique_ptr<lumbus_usbwire::Wire>> wires;
    // The output never waits for its reader, so the wire's thread may write to it.
    auto onError = [&output](const std::string& text) { output.Add("error " + text + "\n"); };
    for (const auto& [kind, where, option] :
         {std::tuple{lumbus_usbwire::WireKind::Usbredir, &options.usbredir, "--usbredir"},
          std::tuple{lumbus_usbwire::WireKind::Usbip, &options.usbip, "--usbip"}}) {
        if (where->empty()) {
            continue;
        }
        std::unique_ptr<lumbus_usbwire::Wire> wire =
            lumbus_usbwire::StartWire(kind, *where, core, onError, error);
        if (!wire) {
            *error = std::string(option) + ": " + *error;
            // Returning the empty list destroys a wire started earlier in the loop. An empty list
            // also comes back when no option was given, so callers tell a failure by the text in
            // *error, which must not be a null pointer.
            return {};
        }
        wires.push_back(std::move(wire));
    }
    return wires;
}

void AnnounceWires(const std::vector<std::unique_ptr<lumbus_usbwire::Wire>>& wires,
                   LineOutput& output) {
    for (const auto& wire : wires) {
        output.Add("listening " + wire->Name() + " " + wire->Where() + "\n");
    }
}

}  // namespace lumbus_module
