// Runs the C checks of the flat interface.

#include <gtest/gtest.h>

#include <string>

#include "engine/testing/log_capture.h"

extern "C" int velto_c_interface_checks(char* report, size_t cap);

TEST(FlatInterfaceFromC, RecordsStatusesAndSizeChecks) {
  velto::engine_testing::LogCapture quiet;  // expected refusals log; keep stderr clean
  std::string report(16384, '\0');
  int failures = velto_c_interface_checks(report.data(), report.size());
  EXPECT_EQ(failures, 0) << report.c_str();
}
