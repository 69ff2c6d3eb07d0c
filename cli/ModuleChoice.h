// The module a command works with: listed, chosen and opened through TLumitf, which calls
// the driver library's FT_ functions; and the causes of a failure put into words.
#pragma once

#include <optional>
#include <string>

#include "Lumbus_itf.h"

class TSession;

namespace lumbus_cli {

// Lists the modules into `itf`; nothing, or why the listing failed.
std::optional<std::string> ListModules(TLumitf& itf);

// Lists the modules into `itf` and opens through `session` (its OpenBySerial) the one
// listed with `serial`, or without it the first one listed; when none is found the message
// adds the FolderProblem, if any. Its name for messages ("LUMBUS01", or "at index 0" for one
// listed without a serial number); nothing, with the cause in *error, when none could be
// opened: the driver's cause (no permission, busy in another program, gone), else the
// status.
std::optional<std::string> OpenModule(TSession& session, TLumitf& itf,
                                      const std::optional<std::string>& serial, std::string* error);

// The status code and its text, as "IO Error (status 4)".
std::string StatusWords(FT_STATUS status);

// Why an exchange with the module `name` failed, from the interface's record: the driver's
// cause ("the module LUMBUS01 did not answer within 300 ms"), else the driver's status.
std::string ExchangeFailureWords(const std::string& name, const TLumitf::ErrRecord& err);

// Why the last listing counted no virtual module at all (a refused module folder), as a
// message; nothing when there was no such reason.
std::optional<std::string> FolderProblem();

// What a listing that found nothing says: where the virtual modules were looked for, and
// when that folder does not exist, so.
std::string NothingListedWords();

}  // namespace lumbus_cli
