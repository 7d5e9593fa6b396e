// A fresh program object and screen for calling command handlers directly, with the
// screen's output collected as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "interp/commands.h"
#include "interp/interp.h"
#include "interp/program.h"
#include "interp/session.h"
#include "runtime/screenbuf.h"
#include "runtime/state.h"

namespace ost {

// A fresh program object per test, bound as the running program.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() : prog_(std::make_unique<Ostterm>()), scope_(std::make_unique<ProgramScope>(*prog_)) {}
    ~ProgramTest() override {
        scope_.reset();
        prog_.reset();
    }

    Ostterm& o() { return *prog_; }
    Interp& interp() { return prog_->interp; }
    Session& session() { return prog_->session; }
    RuntimeState& rt() { return prog_->rt; }
    FileState& files() { return prog_->files; }
    KeyStore& key_store() { return prog_->keys; }
    LinkState& link_state() { return prog_->link; }
    Emulator& emulator() { return prog_->emulator(); }

    // Runs a handler on an argument text as the dispatcher would.
    int run(CommandHandler handler, const char* args) {
        Interp& in = interp();
        std::snprintf(in.cmd_buf, sizeof in.cmd_buf, "%s", args);
        in.cmd_cursor = in.cmd_start = in.cmd_buf;
        return handler(*prog_, in.cmd_cursor);
    }

    std::unique_ptr<Ostterm> prog_;
    std::unique_ptr<ProgramScope> scope_;
};

template <int Mode>
class HandlerFixture : public ProgramTest {
protected:
    void SetUp() override {
        screen_.configure(Mode, Screen::Render::Plain, false, 25, 80);
        screen_.sink = [this](const char* d, std::size_t n) { out_.append(d, n); };
        set_current_screen(&screen_);
    }
    void TearDown() override { set_current_screen(nullptr); }

    std::string output() {
        screen_.flush();
        return out_;
    }

    Screen screen_;
    std::string out_;
};

}  // namespace ost
