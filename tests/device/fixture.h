// A TLumitf over a fresh scripted back end, with helpers to add devices and make records,
// and what a test needs to make its own application object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "Lumbus_itf.h"
#include "deadline.h"
#include "scripted.h"

using test_support::kLimit;

// argc and argv for an application object made inside one test.
struct AppArgs {
    int argc = 1;
    char name[24] = "device_lumitf_test";
    char* argv[2] = {name, nullptr};
};

class LumitfTest : public ::testing::Test {
protected:
    void TearDown() override {
        itf_.reset();
        d2xx::SetBackends({});
    }

    std::shared_ptr<d2xx::scripted::Device> Add(const std::string& serial,
                                                const std::string& description, uint32_t type = 0,
                                                uint32_t id = 0) {
        return backend_->Add({serial, description, type, id, false});
    }

    // A record as a caller could fill it: the texts are cut to the field sizes and left
    // unterminated when they fill them.
    static TCtlInfo Record(const std::string& serial, const std::string& description,
                           uint32_t index = 0) {
        TCtlInfo ctl;
        ctl.Index = index;
        std::memcpy(ctl.SerialNumber, serial.data(),
                    std::min(serial.size(), sizeof ctl.SerialNumber));
        std::memcpy(ctl.Description, description.data(),
                    std::min(description.size(), sizeof ctl.Description));
        return ctl;
    }

    // The interface's last failure.
    void ExpectErr(FT_STATUS code, const std::string& func) const {
        const TLumitf::ErrRecord err = itf_->GetErr();
        EXPECT_EQ(err.ErrCode, code);
        EXPECT_EQ(err.ErrFunc, func);
    }

    std::shared_ptr<d2xx::scripted::ScriptedBackend> backend_ = d2xx::scripted::Install();
    std::unique_ptr<TLumitf> itf_ = std::make_unique<TLumitf>();
};
