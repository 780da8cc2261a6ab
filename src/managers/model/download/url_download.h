#pragma once
// Fetches one file from an HTTP(S) URL into a partial file, resuming an earlier partial file,
// then checks its SHA-256. Blocks the calling thread; cancellation is observed while waiting on
// the network.

#include <filesystem>
#include <optional>
#include <string>

#include "managers/model/cancellation_token.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/download_timings.h"
#include "utils/result.h"

namespace velto::models {

enum class DownloadOutcome { Completed, Cancelled };

struct UrlDownloadRequest {
  std::string model_id;
  std::string url;
  std::filesystem::path partial_path;
  std::optional<uint64_t> expected_size;
  std::optional<std::string> expected_sha256;  // lower-case hex
};

// On Completed the verified bytes are at partial_path; the file is never renamed here.
Result<DownloadOutcome> download_url_with_resume(const UrlDownloadRequest& request, const DownloadEventCallback& events,
                                                 const CancellationToken& cancel, const DownloadTimings& timings = {});

// Checks the file against the digest; the verification events are sent only when a digest is
// given. A mismatch or read failure deletes the file.
Status verify_file_sha256(const std::filesystem::path& path, const std::optional<std::string>& expected,
                          const std::string& model_id, const DownloadEventCallback& events);

// The bytes of an earlier partial file at `path`, to resume from; 0 when there is none. Anything
// at the name that is not a file the download made (a symbolic link, a second name of a file
// elsewhere, a FIFO) is removed, never followed, and counts as none (logged).
uint64_t own_partial_size(const std::filesystem::path& path);

// Lower-case hex SHA-256 of a file, or the I/O error.
Result<std::string> file_sha256(const std::filesystem::path& path);

// First byte position of a Content-Range value ("bytes 1000-4999/5000" -> 1000).
std::optional<uint64_t> parse_content_range_start(const std::string& value);

}  // namespace velto::models
