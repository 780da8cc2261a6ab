// Which words a failed download is told in: the transfer's failure sorted by kind, and the
// sentence each kind gets.
#include "managers/model/download/download_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "managers/model/download/http_stream.h"

namespace velto::models {
namespace {

TEST(DownloadFailure, ATransferFailureIsSortedByWhatTheUserCanDo) {
  struct Case {
    int curl;
    long os_errno;
    ErrorCode code;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, ErrorCode::NoNetwork},  // no name server answers
      {CURLE_COULDNT_RESOLVE_PROXY, 0, ErrorCode::NoNetwork},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, ErrorCode::NoNetwork},  // no route anywhere
      {CURLE_COULDNT_CONNECT, ENETDOWN, ErrorCode::NoNetwork},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, ErrorCode::Unavailable},  // the server is not there
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, ErrorCode::Unavailable},
      {CURLE_OPERATION_TIMEDOUT, 0, ErrorCode::TimedOut},
      {CURLE_RECV_ERROR, ECONNRESET, ErrorCode::Unavailable},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ErrorCode::Unavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transfer_failure_code(c.curl, c.os_errno), c.code) << c.curl << " " << c.os_errno;
  struct Answer {
    long status;
    ErrorCode code;
  } answers[] = {
      {404, ErrorCode::NotFound},        {410, ErrorCode::NotFound},        {408, ErrorCode::TimedOut},
      {429, ErrorCode::Unavailable},     {500, ErrorCode::Unavailable},     {503, ErrorCode::Unavailable},
      {599, ErrorCode::Unavailable},     {400, ErrorCode::InvalidArgument}, {401, ErrorCode::InvalidArgument},
      {403, ErrorCode::InvalidArgument}, {416, ErrorCode::InvalidArgument}, {200, ErrorCode::InvalidArgument},
  };
  for (const auto& a : answers) EXPECT_EQ(http_status_code(a.status), a.code) << a.status;
}

// Only what can get better a few seconds later is worth another attempt.
TEST(DownloadFailure, OnlyAServerThatFailedForNowIsWorthAnotherAttempt) {
  for (ErrorCode code : {ErrorCode::TimedOut, ErrorCode::Unavailable}) EXPECT_TRUE(download_may_recover(code)) << code;
  for (ErrorCode code : {ErrorCode::NoNetwork, ErrorCode::NotFound, ErrorCode::InvalidArgument, ErrorCode::NoSpace,
                         ErrorCode::PermissionDenied, ErrorCode::Io, ErrorCode::Corrupt, ErrorCode::Busy,
                         ErrorCode::Cancelled, ErrorCode::Internal, ErrorCode::Unknown})
    EXPECT_FALSE(download_may_recover(code)) << code;
}

TEST(DownloadFailure, EachKindHasItsSentence) {
  struct Case {
    ErrorCode code;
    std::string text;
  } cases[] = {
      {ErrorCode::NoNetwork,
       "Could not download Parakeet V3: this computer has no internet connection. Connect and try again, or use a "
       "model file you already have."},
      {ErrorCode::Unavailable, "Could not download Parakeet V3: the server could not be reached. Try again later."},
      {ErrorCode::NoSpace, "Could not download Parakeet V3: the disk is full. Free some space and try again."},
      {ErrorCode::Corrupt,
       "Could not download Parakeet V3: what arrived is not the file that was expected. Try again."},
      {ErrorCode::Unknown, "Could not download Parakeet V3. The log has the details."},
  };
  for (const auto& c : cases) EXPECT_EQ(download_failure_text(c.code, "Parakeet V3"), c.text) << c.code;
  const Error told = user_download_error(make_error(ErrorCode::NoSpace, "IoError(\"writing x: No space left\")"),
                                         "parakeet-tdt-0.6b-v3", "Parakeet V3");
  EXPECT_EQ(told.code, ErrorCode::NoSpace);
  EXPECT_EQ(told.message, "Could not download Parakeet V3: the disk is full. Free some space and try again.");
}

}  // namespace
}  // namespace velto::models
