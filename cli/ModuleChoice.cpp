#include "ModuleChoice.h"

#include <string_view>

namespace lumbus_cli {

namespace {

// Where the user learns how to allow access to the chips.
constexpr std::string_view kPermissionHint =
    "install the udev rule packaging/udev/70-lumbus-ftdi.rules (see the README's section "
    "\"Real modules\") and plug the module in again";

std::string NameOf(const TCtlInfo& ctl) {
    const std::string serial(FieldText(ctl.SerialNumber));
    return serial.empty() ? "at index " + std::to_string(ctl.Index) : serial;
}

}  // namespace

std::string StatusWords(FT_STATUS status) {
    return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::optional<std::string> ListModules(TLumitf& itf) {
    // The listing records a failure rather than returning it: the record is cleared first.
    itf.SetErr("", FT_OK);
    itf.CrtCtlList();
    if (const FT_STATUS status = itf.GetErr().ErrCode; status != FT_OK) {
        return "cannot list the modules: " + StatusWords(status);
    }
    return std::nullopt;
}

std::optional<std::string> OpenModule(TLumitf& itf, const std::optional<std::string>& serial,
                                      std::string* error) {
    if (std::optional<std::string> failed = ListModules(itf)) {
        *error = *failed;
        return std::nullopt;
    }
    TCtlInfo* chosen = nullptr;
    for (int32_t pos = 0; TCtlInfo* ctl = itf.GetCtl(pos); ++pos) {
        if (!serial || FieldText(ctl->SerialNumber) == *serial) {
            chosen = ctl;
            break;
        }
    }
    if (chosen == nullptr) {
        *error = serial ? "no module with the serial number \"" + *serial + "\""
                        : std::string("no module attached");
        return std::nullopt;
    }
    const std::string name = NameOf(*chosen);
    const bool withoutStrings =
        FieldText(chosen->SerialNumber).empty() && FieldText(chosen->Description).empty();
    if (itf.Open(chosen) != nullptr) {
        return name;
    }
    const FT_STATUS status = itf.GetErr().ErrCode;
    if (status == FT_DEVICE_NOT_OPENED && withoutStrings) {
        *error = "no permission to open the module " + name + "; " + std::string(kPermissionHint);
    } else if (status == FT_DEVICE_NOT_OPENED) {
        *error = "the module " + name + " is busy in another program";
    } else {
        *error = "cannot open the module " + name + ": " + StatusWords(status);
    }
    return std::nullopt;
}

bool StillAttached(TLumitf& itf) {
    if (itf.GetHandle() == nullptr) {
        return false;
    }
    itf.CrtCtlList();
    for (int32_t pos = 0; const TCtlInfo* ctl = itf.GetCtl(pos); ++pos) {
        if (ctl->Opened) {
            return true;
        }
    }
    return false;
}

}  // namespace lumbus_cli
