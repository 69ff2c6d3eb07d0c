// A lumbus-module stopped with SIGSTOP while this lives: its socket stays in the module
// folder and still takes connections, but nothing answers on them. It goes on (SIGCONT)
// at the end, so that it can then end cleanly.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include "ModuleProcess.h"

namespace test_support {

class StoppedModule {
public:
    // Returns once the module has stopped (or has ended; then Stopped() is false).
    explicit StoppedModule(lumbus_module::ModuleProcess& module) : module_(module) {
        module_.Signal(SIGSTOP);
        // WNOWAIT leaves the state to be seen again: the module's own waits look for its end.
        siginfo_t info{};
        stopped_ = ::waitid(P_PID, static_cast<id_t>(module_.Pid()), &info,
                            WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                   info.si_code == CLD_STOPPED;
    }
    ~StoppedModule() { module_.Signal(SIGCONT); }
    StoppedModule(const StoppedModule&) = delete;
    StoppedModule& operator=(const StoppedModule&) = delete;

    bool Stopped() const { return stopped_; }

private:
    lumbus_module::ModuleProcess& module_;
    bool stopped_ = false;
};

}  // namespace test_support
