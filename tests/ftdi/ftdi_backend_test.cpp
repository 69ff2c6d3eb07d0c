// The back end of real chips on whatever machine runs the suite, with or without a USB
// subsystem. The emulated-chip test covers listing and talking to a chip.
#include <gtest/gtest.h>

#include <memory>

#include "backend.h"

namespace {

TEST(FtdiBackend, OpeningAChipThatIsNotAttachedFindsNothing) {
    const std::shared_ptr<d2xx::Backend> backend = d2xx::MakeFtdiBackend();
    d2xx::Listing gone;
    gone.key = "99-9.9@127";  // no bus 99 on any machine
    gone.serial = "GONE0001";
    std::unique_ptr<d2xx::Port> port;
    EXPECT_EQ(backend->Open(gone, &port), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(port, nullptr);
}

}  // namespace
