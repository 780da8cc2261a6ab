#pragma once
// A GoogleTest suite base that shares one private Xvfb server across a suite and skips its
// tests, with the reason, when no server can start.

#include <gtest/gtest.h>

#include "platform/x11_testing/xvfb_session.h"

namespace velto::x11_testing {

class X11Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbSession::start(&reason_).release(); }
  // For suites whose windows need a larger screen than the default 640 by 480.
  static void start_server(const std::string& screen) { server_ = XvfbSession::start(&reason_, screen).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no X server for this test: " << reason_;
  }
  static const std::string& display() { return server_->display(); }

  static inline XvfbSession* server_ = nullptr;
  static inline std::string reason_;
};

}  // namespace velto::x11_testing
