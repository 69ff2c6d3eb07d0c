#include "Wires.h"

namespace lumbus_module {

std::vector<std::unique_ptr<lumbus_usbwire::Wire>> StartWires(const WireOptions& options,
                                                              ModuleCore& core, LineOutput& output,
                                                              std::string* error) {
    std::vector<std::unique_ptr<lumbus_usbwire::Wire>> wires;
    // The output never waits for its reader, so the wire's thread may write to it.
    auto onError = [&output](const std::string& text) { output.Add("error " + text + "\n"); };
    if (!options.usbredir.empty()) {
        std::unique_ptr<lumbus_usbwire::Wire> wire = lumbus_usbwire::StartWire(
            lumbus_usbwire::WireKind::Usbredir, options.usbredir, core, onError, error);
        if (!wire) {
            *error = "--usbredir: " + *error;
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
