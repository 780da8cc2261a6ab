/*
 * Resolves one repository file to a commit, digest and size, brings its bytes into a resumable
 * part file, and publishes them as a blob with a snapshot link and a ref. Metadata is checked
 * before anything touches the disk, because its values become path names. From then until return,
 * an exclusive lock on the blob guards the part file. Worker threads fetch ranges into memory,
 * while the calling thread alone appends and hashes them in file order. Progress counters are
 * shared with those workers through a mutex. Failures travel as values in HubResult or
 * RangeResult.
 */
#include "managers/model/download/hub_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "managers/model/download/digest.h"
#include "managers/model/download/http_stream.h"
#include "managers/model/hf_cache.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

// Leaving `code` at Unknown makes HubError::error_code() derive the code from the kind.
HubResult fail(HubErrorKind kind, std::string detail, ErrorCode code = ErrorCode::Unknown) {
  return HubResult{std::nullopt, HubError{kind, std::move(detail), code}};
}
// The code of a file-system failure whose errno is at hand.
ErrorCode io_code(int err) { return error_code_from_errno(err); }
HubResult cancelled() { return fail(HubErrorKind::Cancelled, ""); }

// Upper-case digits are rejected too, so one digest cannot appear under two file names.
bool is_hex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reduces W/"abc" to abc: the weak marker goes first, then the quotes wherever they stand.
std::string strip_etag(std::string v) {
  if (v.rfind("W/", 0) == 0) v.erase(0, 2);
  std::string out;
  for (char c : v)
    if (c != '"') out += c;
  return out;
}

// Holds an exclusive advisory lock on a file for its lifetime.
class BlobLock {
 public:
  // Only the lock is given up; the lock file itself stays on disk for the next attempt.
  ~BlobLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // Tries without blocking and sleeps between tries, so the wait is bounded: with lock_retries 3
  // there are four tries and three sleeps. A failed acquire leaves the descriptor to the
  // destructor.
  bool acquire(const fs::path& path, const DownloadTimings& t) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    for (int i = 0;; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (i >= t.lock_retries) return false;
      t.clock->sleep_for(t.lock_retry_delay);
    }
  }

 private:
  int fd_ = -1;
};

// `bytes` is the complete range only when `error` is empty and `cancelled` is false; otherwise it
// may hold a partial body, which the caller discards.
struct RangeResult {
  std::string bytes;
  std::optional<HubError> error;
  bool cancelled = false;
};

// True when a Content-Range value is exactly "bytes <first>-<last>/<size>" (the size may be "*").
bool content_range_answers(const std::string& value, uint64_t first, uint64_t last, uint64_t size) {
  // The closing slash belongs to the prefix, so an answer of "bytes 0-99/500" does not pass for a
  // request of 0-9.
  const std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  if (value.rfind(expected, 0) != 0) return false;
  const std::string total = value.substr(expected.size());
  return total == "*" || total == std::to_string(size);
}

// Runs on a worker thread and touches only its own result, apart from the shared progress and the
// cancellation token. Both bounds are inclusive and `last` must not be below `first`.
RangeResult fetch_range(const std::string& url, uint64_t first, uint64_t last, uint64_t size, const DownloadTimings& t,
                        HubProgress& progress, const CancellationToken& cancel) {
  RangeResult r;
  auto opened = HttpStream::open(
      {url, {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)}, t.connect_timeout, true});
  if (!opened.ok()) {
    r.error = HubError{HubErrorKind::RequestFailed, opened.error(), opened.code()};
    return r;
  }
  HttpStream& s = **opened;
  WaitStatus st = s.wait_head(cancel, t.response_timeout);
  if (st == WaitStatus::Cancelled) {
    r.cancelled = true;
    return r;
  }
  if (st != WaitStatus::Ready) {
    r.error = st == WaitStatus::TimedOut ? HubError{HubErrorKind::RequestFailed, "no response", ErrorCode::TimedOut}
                                         : HubError{HubErrorKind::RequestFailed, s.error(), s.error_code()};
    return r;
  }
  // A plain 200 carries the file from byte 0, so it can only stand in for a range starting there.
  // If the file is longer than that range, the size check in the body loop rejects it.
  if (s.head().status != 206 && !(s.head().status == 200 && first == 0)) {
    r.error = HubError{HubErrorKind::RequestFailed, "HTTP " + status_text(s.head().status) + " for a range",
                       http_status_code(s.head().status)};
    return r;
  }
  if (s.head().status == 206) {
    const std::string answered = s.head().header("content-range").value_or("");
    if (!content_range_answers(answered, first, last, size)) {
      r.error = HubError{HubErrorKind::RequestFailed,
                         "Content-Range \"" + answered + "\" does not answer bytes " + std::to_string(first) + "-" +
                             std::to_string(last) + "/" + std::to_string(size),
                         ErrorCode::Corrupt};
      return r;
    }
  }
  // Inclusive bounds: bytes 0 to 3 make 4.
  const uint64_t want = last - first + 1;
  std::string chunk;
  for (;;) {
    // Zero means no time limit, so a body that stalls is left only through the cancellation token
    // or a transfer failure.
    st = s.next_chunk(chunk, cancel, std::chrono::milliseconds(0));
    if (st == WaitStatus::Cancelled) {
      r.cancelled = true;
      return r;
    }
    if (st == WaitStatus::Failed) {
      r.error = HubError{HubErrorKind::RequestFailed, s.error(), s.error_code()};
      return r;
    }
    if (st == WaitStatus::Ended) break;
    // Checked before appending, so the buffer never grows past the requested length.
    if (r.bytes.size() + chunk.size() > want) {
      r.error = HubError{HubErrorKind::RequestFailed, "server sent more than the requested range", ErrorCode::Corrupt};
      return r;
    }
    r.bytes += chunk;
    progress.update(chunk.size());
  }
  // A short body is reported as Unavailable, unlike an overlong one, which is Corrupt: the
  // connection may simply have ended early.
  if (r.bytes.size() != want)
    r.error = HubError{HubErrorKind::RequestFailed,
                       "range ended after " + std::to_string(r.bytes.size()) + " of " + std::to_string(want) + " bytes",
                       ErrorCode::Unavailable};
  return r;
}

// Appends the bytes; 0, or the errno of the failure (ENOSPC for a full disk).
int append_to(const fs::path& path, const std::string& bytes) {
  // There is no O_CREAT, so the file must already exist; the download creates it before its first
  // append.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than offered, hence the loop over the remaining part; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += size_t(n);
  }
  // Some file systems report a failed write only at close. An earlier write error is kept, as it
  // is the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

Result<HubClientConfig> HubClientConfig::from_env() {
  HubClientConfig c;
  const char* ep = std::getenv("HF_ENDPOINT");
  c.endpoint = ep && *ep ? ep : "https://huggingface.co";
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  if (c.endpoint.rfind("http://", 0) != 0 && c.endpoint.rfind("https://", 0) != 0)
    return make_error("invalid endpoint " + c.endpoint);
  c.cache_root = hf_cache_roots().front();
  return c;
}

ErrorCode HubError::error_code() const {
  // A specific code wins over the kind: a failed request with TimedOut stays TimedOut, and only
  // without a code does it become Unavailable.
  if (code != ErrorCode::Unknown) return code;
  switch (kind) {
    case HubErrorKind::Cancelled: return ErrorCode::Cancelled;
    case HubErrorKind::RequestFailed: return ErrorCode::Unavailable;
    case HubErrorKind::MissingHeader:
    case HubErrorKind::InvalidHeader:
    case HubErrorKind::ParseInt:
    case HubErrorKind::Checksum: return ErrorCode::Corrupt;
    case HubErrorKind::Io: return ErrorCode::Io;
    case HubErrorKind::LockAcquisition: return ErrorCode::Busy;
  }
  return ErrorCode::Unknown;
}

std::string HubError::debug_text() const {
  switch (kind) {
    case HubErrorKind::Cancelled: return "Download cancelled";
    case HubErrorKind::MissingHeader: return "MissingHeader(\"" + detail + "\")";
    case HubErrorKind::InvalidHeader: return "InvalidHeader(\"" + detail + "\")";
    case HubErrorKind::RequestFailed: return "RequestError(\"" + detail + "\")";
    case HubErrorKind::ParseInt: return "ParseIntError(\"" + detail + "\")";
    case HubErrorKind::Io: return "IoError(\"" + detail + "\")";
    case HubErrorKind::LockAcquisition: return "LockAcquisition(\"" + detail + "\")";
    case HubErrorKind::Checksum: return "ChecksumMismatch(\"" + detail + "\")";
  }
  return detail;
}

void HubProgress::emit(uint64_t downloaded, uint64_t total) {
  emit_download_progress(*emitter_, DownloadProgress::make(model_id_, downloaded, total));
}

// Resets the counters for a new attempt and reports 0 at once. The event goes out after the mutex
// is released, so a listener is never called with it held.
void HubProgress::init(uint64_t size, const std::string&) {
  uint64_t total;
  {
    std::lock_guard lock(state_->mu);
    state_->total = size;
    state_->downloaded = 0;
    state_->last_emit = state_->last_progress = clock_->now();
    total = state_->total;
  }
  emit(0, total);
}

// Counts every chunk but limits events: with an interval of 100 ms, chunks 40 and 90 ms after the
// last event are silent and one at 120 ms is sent. Reaching a known total sends regardless of the
// interval.
void HubProgress::update(uint64_t bytes) {
  bool send = false;
  uint64_t downloaded, total;
  {
    std::lock_guard lock(state_->mu);
    // Saturates at the largest value instead of wrapping round to a small count.
    state_->downloaded = bytes > UINT64_MAX - state_->downloaded ? UINT64_MAX : state_->downloaded + bytes;
    auto now = clock_->now();
    state_->last_progress = now;
    // A clock reading not later than the last event counts as no time passed, which avoids a
    // negative duration.
    auto since = now > state_->last_emit ? now - state_->last_emit : std::chrono::steady_clock::duration::zero();
    send = since >= interval_ || (state_->total != 0 && state_->downloaded >= state_->total);
    if (send) state_->last_emit = now;
    downloaded = state_->downloaded;
    total = state_->total;
  }
  if (send) emit(downloaded, total);
}

void HubProgress::finish() {
  uint64_t v;
  {
    std::lock_guard lock(state_->mu);
    // Using the larger count for both numbers makes the last event read as complete, even if the
    // two counters differ.
    v = std::max(state_->total, state_->downloaded);
  }
  emit(v, v);
}

std::string hub_resolve_url(const std::string& endpoint, const HubRequest& r) {
  std::string rev;
  // A revision such as refs/pr/1 must stay one path segment, refs%2Fpr%2F1; slashes in the file
  // name remain separators.
  for (char c : r.revision) rev += c == '/' ? std::string("%2F") : std::string(1, c);
  return endpoint + "/" + r.repo_id + "/resolve/" + rev + "/" + r.filename;
}

HubResult hub_download_with_progress(const HubClientConfig& config, const HubRequest& request, HubProgress& progress,
                                     const CancellationToken& cancel) {
  if (cancel.is_cancelled()) return cancelled();
  const DownloadTimings& t = config.timings;
  const std::string url = hub_resolve_url(config.endpoint, request);

  // Metadata: a one-byte range request whose first answer (a redirect for stored files) carries
  // the commit, the blob identity and the size.
  auto opened = HttpStream::open({url, {"Range: bytes=0-0"}, t.connect_timeout, false});
  if (!opened.ok()) return fail(HubErrorKind::RequestFailed, opened.error(), opened.code());
  HttpStream& meta = **opened;
  WaitStatus st = meta.wait_head(cancel, t.response_timeout);
  if (st == WaitStatus::Cancelled) return cancelled();
  if (st == WaitStatus::TimedOut)
    return fail(HubErrorKind::RequestFailed, "no response from " + url, ErrorCode::TimedOut);
  if (st != WaitStatus::Ready) return fail(HubErrorKind::RequestFailed, meta.error(), meta.error_code());
  // This refers into the stream, so whatever is needed later has to be copied out before the
  // metadata connection is dropped.
  const HttpHead& head = meta.head();
  // Redirects are not followed here, so a 3xx is a usable answer whose own headers are read.
  const bool redirected = head.status >= 300 && head.status < 400;
  if (!redirected && (head.status < 200 || head.status > 299))
    return fail(HubErrorKind::RequestFailed,
                "HTTP status client error (" + status_text(head.status) + ") for url (" + url + ")",
                http_status_code(head.status));
  auto commit = head.header("x-repo-commit");
  if (!commit) return fail(HubErrorKind::MissingHeader, "x-repo-commit");
  // The linked ETag takes precedence; the plain one serves when it is absent.
  auto etag_raw = head.header("x-linked-etag");
  if (!etag_raw) etag_raw = head.header("etag");
  if (!etag_raw) return fail(HubErrorKind::MissingHeader, "etag");
  const std::string etag = strip_etag(*etag_raw);
  // Both values become names in the cache: only a commit id and a digest are acceptable.
  if (!is_hex(*commit, 40)) return fail(HubErrorKind::InvalidHeader, "x-repo-commit");
  if (!is_hex(etag, 40) && !is_hex(etag, 64)) return fail(HubErrorKind::InvalidHeader, "etag");
  uint64_t size = 0;
  auto parse_size = [](const std::string& v) -> std::optional<uint64_t> {
    // The largest 64-bit value has 20 digits, so anything longer cannot fit.
    if (v.empty() || v.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits,
      // while a 6 is refused.
      if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
      n = n * 10 + uint64_t(c - '0');
    }
    return n;
  };
  if (auto linked = head.header("x-linked-size")) {
    auto n = parse_size(*linked);
    if (!n) return fail(HubErrorKind::ParseInt, *linked);
    size = *n;
  } else if (auto cr = head.header("content-range"); cr && cr->find('/') != std::string::npos) {
    // From "bytes 0-0/1234" this takes 1234. An unknown size, "*", fails to parse, since the
    // ranges and the blob header need the number.
    auto n = parse_size(cr->substr(cr->find('/') + 1));
    if (!n) return fail(HubErrorKind::ParseInt, *cr);
    size = *n;
  } else {
    return fail(HubErrorKind::MissingHeader, "content-range");
  }
  const std::string data_url = redirected && !head.redirect_url.empty() ? head.redirect_url : url;
  opened = Result<std::unique_ptr<HttpStream>>(make_error("closed"));  // drop the metadata connection

  const fs::path repo = config.cache_root / hf_repo_folder_name(request.repo_id);
  const fs::path blobs = repo / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return fail(HubErrorKind::Io, ec.message(), io_code(ec.value()));
  const fs::path blob = blobs / etag;
  fs::path lock_path = blob;
  lock_path += ".lock";
  // Held until the function returns, covering the part file, the rename and the links.
  BlobLock lock;
  if (!lock.acquire(lock_path, t)) return fail(HubErrorKind::LockAcquisition, lock_path.string());

  progress.init(size, request.filename);
  fs::path part = blob;
  part += ".sync.part";
  uint64_t start = fs::file_size(part, ec);
  // A missing part file, or one longer than the blob, is replaced by an empty one. One of exactly
  // `size` bytes is kept: no range is fetched and only its hash is checked.
  if (ec || start > size) {
    std::ofstream(part, std::ios::binary | std::ios::trunc);
    start = 0;
  }
  // Bytes from an earlier attempt count as downloaded, so progress resumes at their share of the
  // total.
  progress.update(start);
  if (cancel.is_cancelled()) return cancelled();

  // The blob identity is a digest of the file: SHA-256 for stored (LFS) files, the git blob
  // SHA-1 ("blob <size>\0" before the bytes) for files kept in the repository itself.
  Digest digest(etag.size() == 64 ? Digest::Kind::Sha256 : Digest::Kind::Sha1);
  // For a 5-byte file the hash starts with "blob 5" and a zero byte. This has to precede any file
  // content.
  if (etag.size() == 40) digest.update("blob " + std::to_string(size) + std::string(1, '\0'));
  // The digest covers the whole file, so bytes already on disk are hashed before new ones follow.
  if (start > 0) {
    if (Status read = digest.update_from_file(part); !read) return fail(HubErrorKind::Io, "reading " + part.string() + ": " + read.error());
  }

  // Ranges run `streams` at a time and are appended in order, so the part file is always a
  // complete prefix that a later attempt can continue from.
  const uint64_t range = std::max<uint64_t>(t.range_size, 1);
  // At least one stream, since an empty batch would leave `next` unmoved and the loop endless; the
  // minimum range of 1 serves the same end.
  const int streams = std::max(config.streams, 1);
  uint64_t next = start;
  while (next < size) {
    std::vector<std::pair<uint64_t, uint64_t>> batch;
    for (int i = 0; i < streams && next < size; ++i) {
      // With size 10, range 4 and two streams, the first batch is 0-3 and 4-7, the second 8-9.
      uint64_t last = std::min(size, next + range) - 1;
      batch.emplace_back(next, last);
      next = last + 1;
    }
    // Sized up front so that each worker writes its own slot without a lock; the slots are read
    // only after all workers have joined.
    std::vector<RangeResult> results(batch.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < batch.size(); ++i)
      workers.emplace_back([&, i] { results[i] = fetch_range(data_url, batch[i].first, batch[i].second, size, t, progress, cancel); });
    for (auto& w : workers) w.join();
    // Stops at the first failed range. Earlier ones are already appended and usable for resuming,
    // while later ones are dropped even if they succeeded, because appending them would leave a
    // gap.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (cancel.is_cancelled() || results[i].cancelled) return cancelled();
      if (results[i].error) return HubResult{std::nullopt, results[i].error};
      if (const int err = append_to(part, results[i].bytes); err != 0)
        return fail(HubErrorKind::Io, "writing " + part.string() + ": " + std::strerror(err), io_code(err));
      digest.update(results[i].bytes);
    }
  }
  progress.finish();

  if (const std::string got = digest.finish_hex(); got != etag) {
    // The bytes cannot be trusted, nor continued from: the next attempt starts afresh.
    fs::remove(part, ec);
    return fail(HubErrorKind::Checksum,
                "the downloaded bytes of " + request.filename + " hash to " + got + ", not to its ETag " + etag);
  }

  // Both names lie in the same folder, so the blob appears under its final name whole or not at
  // all.
  fs::rename(part, blob, ec);
  if (ec) return fail(HubErrorKind::Io, ec.message(), io_code(ec.value()));
  const fs::path snapshot = repo / "snapshots" / *commit / request.filename;
  fs::create_directories(snapshot.parent_path(), ec);
  if (ec) return fail(HubErrorKind::Io, ec.message(), io_code(ec.value()));
  // symlink_status looks at the link itself, so even a dangling entry counts as present and is
  // left alone; creating a link over it would fail.
  if (!fs::exists(fs::symlink_status(snapshot, ec))) {
    // Worked out from the layout alone, so that symlinked folders above the cache cannot skew it.
    const fs::path inside(request.filename);
    std::string target;
    // One step up for each folder in the file name: "a/b.bin" gives "../../../blobs/<etag>", from
    // the folder a up to the repository folder.
    for (auto it = inside.begin(); std::next(it) != inside.end(); ++it) target += "../";
    target += "../../blobs/" + etag;
    fs::create_symlink(target, snapshot, ec);
    if (ec) return fail(HubErrorKind::Io, ec.message(), io_code(ec.value()));
  }
  // The ref comes last, so it names the commit only once the snapshot entry exists. A revision
  // with slashes becomes nested folders, hence the parent creation.
  const fs::path ref = repo / "refs" / request.revision;
  fs::create_directories(ref.parent_path(), ec);
  std::ofstream out(ref, std::ios::binary | std::ios::trunc);
  out << *commit;
  // Failures to create the folder, open the file or write to it all show up here, because the
  // stream keeps its failed state.
  if (!out.flush()) return fail(HubErrorKind::Io, "writing " + ref.string());
  return HubResult{snapshot, std::nullopt};
}

}  // namespace velto::models
