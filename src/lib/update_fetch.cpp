/*
 * Downloads one URL into memory: opens a stream, waits for the answer's head, then appends pieces
 * of the body until the stream ends. Each stage has its own limit, and the call blocks until it
 * succeeds or fails. On failure the part already received is dropped and only the error is
 * returned.
 */
#include "lib/update_fetch.h"

#include "managers/model/cancellation_token.h"
#include "managers/model/download/download_timings.h"
#include "managers/model/download/http_stream.h"

namespace velto::desktop {

Result<std::string> fetch_update_file(const std::string& url, const UpdateFetchLimits& limits) {
  using models::WaitStatus;
  auto opened = models::HttpStream::open({url, {}, limits.connect, true});
  if (!opened.ok()) return std::move(opened).take_error();
  models::HttpStream& stream = **opened;
  // Nothing cancels this token, so a wait ends through the stream itself or its limit.
  const models::CancellationToken never;
  switch (stream.wait_head(never, limits.answer)) {
    case WaitStatus::Ready: break;
    case WaitStatus::TimedOut:
      return make_error(ErrorCode::TimedOut,
                        "no answer from " + url + " within " + models::seconds_text(limits.answer) + " s");
    default: return make_error(stream.error_code(), stream.error());
  }
  const long status = stream.head().status;
  // Other success codes, such as 204 or 206, are errors here too.
  if (status != 200)
    return make_error(models::http_status_code(status), "HTTP " + models::status_text(status) + " for " + url);
  std::string body, chunk;
  for (;;) {
    // The gap limit starts anew for each piece: at the default 30 s, pieces arriving 20 s apart
    // keep the download going, however long it takes in total.
    switch (stream.next_chunk(chunk, never, limits.gap)) {
      case WaitStatus::Ready: body += chunk; continue;
      case WaitStatus::Ended: return body;
      case WaitStatus::TimedOut:
        return make_error(ErrorCode::TimedOut,
                          "the answer from " + url + " stopped for " + models::seconds_text(limits.gap) + " s");
      default: return make_error(stream.error_code(), stream.error());
    }
  }
}

}  // namespace velto::desktop
