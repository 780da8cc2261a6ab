/*
 * Pins the exact wording and the codes that engine failures turn into. Statuses go through
 * status_error and then display() or to_error(), and the binding's own checks are tried on both
 * sides of their limits. No engine is needed, since the inputs are plain numbers and strings.
 */
#include "engine_supervisor/binding_error.h"

#include <gtest/gtest.h>

namespace velto::engine_supervisor {
namespace {

TEST(BindingError, StatusesMapToKindsAndTexts) {
  struct Case {
    int32_t status;
    std::string context;
    std::string display;
  };
  // Status 42 stands for a code outside the known list, and the last case has no context, so its
  // message starts with the status text.
  std::vector<Case> cases{
      {3, "load /m.gguf", "model file not found: load /m.gguf: file not found (status 3)"},
      {5, "load x", "model load failed: load x: unsupported architecture (status 5)"},
      {9, "run", "invalid argument: run: sample rate mismatch (status 9)"},
      {14, "run", "ABI struct-size mismatch: run: caller-owned struct missing or has bad struct_size (status 14)"},
      {18, "run",
       "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap before "
       "end-of-stream (status 18)"},
      {42, "run", "run: unknown status (status 42)"},
      {7, "", "out of memory: out of memory (status 7)"},
  };
  for (const auto& c : cases) {
    std::string text(engine_status_text(c.status));
    EXPECT_EQ(status_error(c.status, c.context, text.c_str()).display(), c.display) << c.status;
  }
  // A null text makes the number appear twice, once as the text and once in the suffix.
  EXPECT_EQ(status_error(8, "stream feed", nullptr).display(), "backend error: stream feed: status 8 (status 8)");
  EXPECT_EQ(status_error(13, "run", "aborted by callback").kind, BindingErrorKind::Aborted);
  EXPECT_EQ(status_error(19, "run", "x").kind, BindingErrorKind::Repetition);
}

TEST(BindingError, KindsMapToCodesForCallers) {
  struct Case {
    int32_t status;
    ErrorCode code;
  } cases[] = {
      {1, ErrorCode::InvalidArgument}, {2, ErrorCode::Unsupported}, {3, ErrorCode::NotFound},
      {4, ErrorCode::Corrupt},         {7, ErrorCode::OutOfMemory}, {8, ErrorCode::Unavailable},
      {10, ErrorCode::Unsupported},    {13, ErrorCode::Cancelled},  {14, ErrorCode::Internal},
      {17, ErrorCode::InvalidArgument}, {18, ErrorCode::Incomplete}, {19, ErrorCode::Incomplete},
      {42, ErrorCode::Unknown},
  };
  for (const auto& c : cases) {
    // The null text changes only the message; the code depends on the status alone.
    BindingError b = status_error(c.status, "run", nullptr);
    Error e = b.to_error();
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.message, b.display());
  }
  // The explicit length 2 keeps the NUL in the string; built from the pointer alone, it would end
  // after "a" and there would be no error to dereference.
  EXPECT_EQ(interior_nul_error(std::string("a\0", 2))->to_error().code, ErrorCode::InvalidArgument);
}

TEST(BindingError, BindingOwnRefusals) {
  auto nul = interior_nul_error(std::string("de\0x", 4));
  // Stops the test here if nothing was returned, because the next line dereferences the optional.
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->display(), "string contains an interior NUL byte: nul byte found in provided data at position: 2");
  EXPECT_FALSE(interior_nul_error("plain"));
  // The largest signed 32-bit value still passes; one more is refused.
  EXPECT_FALSE(length_error(2'147'483'647));
  EXPECT_EQ(length_error(2'147'483'648)->display(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

}  // namespace
}  // namespace velto::engine_supervisor
