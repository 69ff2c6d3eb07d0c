// The lumbus command as a child process of a test, with the test's module folder as its
// LUMBUS_MODULE_DIR.
#pragma once

#include <string>
#include <vector>

#include "ModuleProcess.h"

namespace module_test {

class Lumbus : public lumbus_module::ModuleProcess {
public:
    bool Start(const std::vector<std::string>& arguments, const std::string& folder) {
        return StartProgram(LUMBUS_CLI_PROGRAM, arguments, folder);
    }
    // Its output lines so far, joined.
    std::string Output() const {
        std::string text;
        for (const std::string& line : Lines()) {
            text += line + "\n";
        }
        return text;
    }
};

}  // namespace module_test
