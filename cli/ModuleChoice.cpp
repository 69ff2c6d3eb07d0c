/*
 * Turns a choice of module into an open handle in a TLumitf, and failures into message text.
 * OpenModule drives the rest: it lists through ListModules, picks an entry with the session's
 * OpenBySerial, then reads the handle and the error record of the TLumitf. A cause in that record
 * is used alone; StatusWords fills in when there is none. In ListModules and FolderProblem a
 * returned value means trouble, in OpenModule it means success.
 */
#include "ModuleChoice.h"

#include <sys/stat.h>

#include <cerrno>

#include "Session.h"
#include "folder.h"

namespace lumbus_cli {

namespace {

// Without a serial number the position stands in, worded to fit after "the module": index 2 gives
// "cannot open the module at index 2: ...".
std::string NameOf(const TCtlInfo& ctl) {
    const std::string serial(FieldText(ctl.SerialNumber));
    return serial.empty() ? "at index " + std::to_string(ctl.Index) : serial;
}

}  // namespace

std::string StatusWords(FT_STATUS status) {
    return std::string(StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::string ExchangeFailureWords(const std::string& name, const TLumitf::ErrRecord& err) {
    if (!err.cause.empty()) {
        return err.cause;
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
    // lstat does not follow a link, so a dangling link counts as existing. Only ENOENT adds the
    // words: another error, such as EACCES, does not show that the folder is absent.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
        words += ", which does not exist";
    }
    return words;
}

std::optional<std::string> ListModules(TLumitf& itf) {
    // The listing records a failure rather than returning it: the record is cleared first.
    itf.SetErr("", FT_OK);
    itf.CrtCtlList();
    if (const TLumitf::ErrRecord err = itf.GetErr(); err.ErrCode != FT_OK) {
        return "cannot list the modules: " +
               (err.cause.empty() ? StatusWords(err.ErrCode) : err.cause);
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
    // A chosen entry only proves that the module was listed. Whether it opened shows in the
    // handle, looked for in itf, so session has to work on that same object.
    if (itf.GetHandle() != nullptr) {
        return name;
    }
    // The driver says why: no permission, busy and in which program, two modules with the
    // serial number, gone, no answer.
    const TLumitf::ErrRecord err = itf.GetErr();
    *error = err.cause.empty() ? "cannot open the module " + name + ": " + StatusWords(err.ErrCode)
                               : err.cause;
    return std::nullopt;
}

}  // namespace lumbus_cli
