// Built when libftdi1 is missing: real chips cannot be reached, so none is ever listed.
#include <memory>
#include <vector>

#include "backend.h"

namespace d2xx {
namespace {

class NoChips final : public Backend {
public:
    FT_STATUS List(std::vector<Listing>* devices) override {
        devices->clear();
        return FT_OK;
    }
    FT_STATUS Open(const Listing&, std::unique_ptr<Port>*) override { return FT_DEVICE_NOT_FOUND; }
};

}  // namespace

std::shared_ptr<Backend> MakeFtdiBackend() {
    return std::make_shared<NoChips>();
}

}  // namespace d2xx
