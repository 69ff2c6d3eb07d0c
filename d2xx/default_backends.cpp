// The back ends a program gets unless SetBackends was called, in the order the merged
// device list keeps: real chips first, then virtual modules. Each back end adds its line
// here once it exists.
#include "backend.h"

namespace d2xx {

std::vector<std::shared_ptr<Backend>> DefaultBackends() {
    std::vector<std::shared_ptr<Backend>> backends;
    backends.push_back(MakeFtdiBackend());
    backends.push_back(MakeVirtualBackend());
    return backends;
}

}  // namespace d2xx
