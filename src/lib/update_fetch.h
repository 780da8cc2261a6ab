#pragma once
// The updater's fetch: a document of the release feed, or the package it names, over HTTP(S)
// with every wait bounded (the connection, the answer's head, each gap between pieces of its
// body), so that a check on a network that drops everything ends in seconds, not minutes.

#include <chrono>
#include <string>

#include "utils/result.h"

namespace velto::desktop {

struct UpdateFetchLimits {
  std::chrono::milliseconds connect{10'000};  // name lookup, TCP and TLS
  std::chrono::milliseconds answer{20'000};   // from the request to the answer's head
  std::chrono::milliseconds gap{30'000};      // between two pieces of the body
};

// The body of a 200 answer. A failure's code says what went wrong: NoNetwork (no name lookup, no
// route), TimedOut (a limit above passed), Unavailable (the server failed or could not be
// reached), NotFound, or InvalidArgument (an answer the same request would get again).
Result<std::string> fetch_update_file(const std::string& url, const UpdateFetchLimits& limits = {});

}  // namespace velto::desktop
