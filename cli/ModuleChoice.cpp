#include "ModuleChoice.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "Session.h"
#include "folder.h"

namespace lumbus_cli {

namespace {

// Where the user learns how to allow access to the chips.
constexpr std::string_view kPermissionHint =
    "install the udev rule 70-lumbus-ftdi.rules (see FILES in lumbus(1)) and plug the module "
    "in again";

std::string NameOf(const TCtlInfo& ctl) {
    const std::string serial(FieldText(ctl.SerialNumber));
    return serial.empty() ? "at index " + std::to_string(ctl.Index) : serial;
}

}  // namespace

std::string StatusWords(FT_STATUS status) {
    return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::string ExchangeFailureWords(const std::string& name, const TLumitf::ErrRecord& err) {
    // TLumitf leaves the driver's time-outs as they are: the defaults.
    switch (err.shortfall) {
        case TLumitf::Shortfall::Read:
            return "the module " + name + " did not answer within " +
                   std::to_string(FT_DEFAULT_READ_TIMEOUT_MS) + " ms";
        case TLumitf::Shortfall::Write:
            return "the module " + name + " did not take the LED byte within " +
                   std::to_string(FT_DEFAULT_WRITE_TIMEOUT_MS) + " ms";
        case TLumitf::Shortfall::None:
            break;
    }
    return "the module " + name + " did not answer: " + StatusWords(err.ErrCode);
}

std::optional<std::string> FolderProblem() {
    const std::string text = ModuleFolderProblem();
    if (text.empty()) {
        return std::nullopt;
    }
    return "no virtual module can be listed: " + text;
}

std::string NothingListedWords() {
    const std::string folder = lumbus_wire::ModuleFolder();
    std::string words = "no module attached; virtual modules are looked for in " + folder;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
        words += ", which does not exist";
    }
    return words;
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

std::optional<std::string> OpenModule(TSession& session, TLumitf& itf,
                                      const std::optional<std::string>& serial,
                                      std::string* error) {
    if (std::optional<std::string> failed = ListModules(itf)) {
        *error = *failed;
        return std::nullopt;
    }
    const TCtlInfo* chosen = session.OpenBySerial(serial);
    if (chosen == nullptr) {
        *error = serial ? "no module with the serial number \"" + *serial + "\""
                        : std::string("no module attached");
        if (const std::optional<std::string> problem = FolderProblem()) {
            *error += "; " + *problem;
        }
        return std::nullopt;
    }
    const std::string name = NameOf(*chosen);
    if (itf.GetHandle() != nullptr) {
        return name;
    }
    const bool withoutStrings =
        FieldText(chosen->SerialNumber).empty() && FieldText(chosen->Description).empty();
    const FT_STATUS status = itf.GetErr().ErrCode;
    if (status == FT_DEVICE_NOT_OPENED && withoutStrings) {
        *error = "no permission to open the module " + name + "; " + std::string(kPermissionHint);
    } else if (status == FT_DEVICE_NOT_OPENED) {
        *error = "the module " + name + " is busy in another program";
    } else if (status == FT_INVALID_ARGS && serial) {
        *error = "two modules have the serial number \"" + *serial +
                 "\"; neither is opened by it: unplug or detach the other";
    } else {
        *error = "cannot open the module " + name + ": " + StatusWords(status);
    }
    return std::nullopt;
}

}  // namespace lumbus_cli
