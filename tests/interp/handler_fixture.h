// A fresh interpreter, session and screen for calling command handlers directly, with the
// screen's output collected as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "interp/interp.h"
#include "interp/session.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {

template <int Mode>
class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_interp();
        reset_session();
        rt() = RuntimeState{};
        screen_.configure(Mode, Screen::Render::Plain, false, 25, 80);
        screen_.sink = [this](const char* d, std::size_t n) { out_.append(d, n); };
        set_current_screen(&screen_);
    }
    void TearDown() override { set_current_screen(nullptr); }

    // Runs a handler on an argument text as the dispatcher would.
    int run(int (*handler)(), const char* args) {
        Interp& in = interp();
        std::snprintf(in.cmd_buf, sizeof in.cmd_buf, "%s", args);
        in.cmd_cursor = in.cmd_start = in.cmd_buf;
        return handler();
    }
    std::string output() {
        screen_.flush();
        return out_;
    }

    Screen screen_;
    std::string out_;
};

}  // namespace ost
