// A tmux test fixture with a private folder that holds a default settings file, so an
// ostterm started there with OSTRALE set to the folder finds its settings. The tmux server
// and the folder go when the test ends (header-only).
#pragma once
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "../common/tmux.h"
#include "runtime/settings.h"

namespace ost_test {

class TmuxSession : public ::testing::Test {
protected:
    // prefix names the folder and the tmux socket; a change_key of 0 keeps the default.
    explicit TmuxSession(std::string prefix, int change_key = 0)
        : prefix_(std::move(prefix)), change_key_(change_key) {}

    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux not installed";
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        tmux.start(prefix_);
        ost::settings_record rec;
        ost::settings_new(rec);
        if (change_key_ != 0) rec.change_key = static_cast<decltype(rec.change_key)>(change_key_);
        ASSERT_EQ(ost::settings_write(rec, (dir_ + "/ostrale.unq").c_str()), 0);
    }
    void TearDown() override {
        tmux.stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    TmuxServer tmux;
    std::string dir_;

private:
    std::string prefix_;
    int change_key_;
};

}  // namespace ost_test
