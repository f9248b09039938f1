// A temporary home and a clean configuration for the data-block, area, AKA
// and time-stamp tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "config/config.h"
#include "session/cleanup.h"
#include "config/data_blocks.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace qordep_test {

class ConfigDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        dir_.pop_back();  // the tests add the "/" where they want one
        home_ = tmp_.mkdir("home") + "/";
        qordep::fresh_config();
        cfg.home = home_;
        cfg.settings.chat = false;
    }
    void TearDown() override {
        qordep::free_config_data(cfg);
        qordep::fresh_config();
    }
    void mkdir(const std::string& path) { std::filesystem::create_directories(path); }
    // What configuration lines expand with here: no run stands behind them.
    qordep::NoRunMacros macros_;
    void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << ""; }

    // Runs a handler; returns standard error, `failed` tells whether it was fatal.
    std::string run(qordep::DataHandler h, std::string tag, const std::string& line,
                    bool* failed = nullptr) {
        ::testing::internal::CaptureStderr();
        bool f = false;
        try {
            h(cfg, tag, line, kPos);
        } catch (const qordep::Fatal&) {
            f = true;
        }
        if (failed) *failed = f;
        return ::testing::internal::GetCapturedStderr();
    }
    // Runs a handler that must fail; returns its message.
    std::string fails(qordep::DataHandler h, const std::string& tag, const std::string& line) {
        bool f = false;
        std::string err = run(h, tag, line, &f);
        EXPECT_TRUE(f) << line;
        return err;
    }
    void ok(qordep::DataHandler h, const std::string& tag, const std::string& line) {
        bool f = false;
        std::string err = run(h, tag, line, &f);
        EXPECT_FALSE(f) << line << ": " << err;
    }

    qordep::test::TempDir tmp_{"qordep-cd"};
    std::string dir_, home_;

public:
    static constexpr const char* kPos = "q.cfg -- line #7,";
};

}  // namespace qordep_test
