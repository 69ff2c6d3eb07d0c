// lumbus-module: a virtual Lumbus module that the driver layer lists and talks to as if it
// were the USB module. --headless runs it here, without a desktop; without it, the module's
// window is the program lumbus-module-window, which this one becomes with the same command
// line, so that this program needs no GUI library.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ModuleArguments.h"
#include "ending_signals.h"

namespace {

constexpr char kWindowProgram[] = "lumbus-module-window";

// The folder of this executable.
std::string OwnFolder() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

// Becomes the window program: beside this one in a build tree, else where the desktop
// package installs it (LUMBUS_MODULE_WINDOW_DIR, relative to this program's folder).
// Returns only when there is none to become.
int RunWindowProgram(char** argv) {
    const std::string folder = OwnFolder();
    for (const std::string& candidate :
         {folder + "/" + kWindowProgram,
          folder + "/" LUMBUS_MODULE_WINDOW_DIR "/" + std::string(kWindowProgram)}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            ::execv(candidate.c_str(), argv);
            std::fprintf(stderr, "lumbus-module: cannot start %s: %s\n", candidate.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::fprintf(stderr,
                 "lumbus-module: the module's window needs %s, which the package lumbus-demo "
                 "installs; --headless runs the module without a window\n",
                 kWindowProgram);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const lumbus_posix::EndingSignals ending("lumbus-module");
    lumbus_module::Arguments arguments;
    if (const std::optional<int> ended =
            lumbus_module::StartModuleProgram(argc, argv, &arguments, ending.Fd())) {
        return *ended;
    }
    return RunWindowProgram(argv);
}
