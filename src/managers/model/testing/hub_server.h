#pragma once
// A loopback HTTP/1.1 server (127.0.0.1 only) that behaves like the Hugging Face hub's resolve
// endpoints and like a plain file host, with switches for the faults downloads must survive:
// dropped connections, stalls, failures, ignored ranges and hostile headers.
//
// Written on raw sockets because the tests need byte-level control over what a response claims
// and what it delivers (a library server rewrites range answers on its own).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::models::testing {

struct ServedFile {
  ServedFile(std::string content = {}) : body(std::move(content)) {}  // NOLINT: implicit by design
  std::string body;
  // Hub headers, sent on resolve paths.
  std::string commit = std::string(40, 'c');
  std::string etag;  // defaults to the body's SHA-256
  bool send_linked_size = true;
  bool redirect = false;  // resolve answers 302 to "/blobs/<etag>" carrying the hub headers
  // Faults, each applied to the first N data requests (not the hub's one-byte metadata request).
  int fail_first = 0;                 // answer 500
  int drop_first = 0;                 // send half of the asked bytes, then close
  int stall_first = 0;                // send `stall_after` bytes, then go silent until released
  int stall_head_first = 0;           // say nothing at all until released
  size_t stall_after = 0;
  bool honor_range = true;            // false: always 200 with the whole body
  bool send_length = true;            // false: no Content-Length; the body ends with the connection
  std::optional<std::string> content_range_override;
  bool wrong_bytes = false;           // data requests get as many bytes as asked, but not the file's
  int status_override = 0;            // answer this status with an empty body
  std::chrono::milliseconds piece_delay{0};  // pause after every 16 KiB sent
};

class HubServer {
 public:
  HubServer();
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Serves `file` at "/<repo>/resolve/<revision>/<filename>" (and its blob path).
  void add_repo_file(const std::string& repo, const std::string& revision, const std::string& filename, ServedFile file);
  // Serves `file` at `path`.
  void add_file(const std::string& path, ServedFile file);
  // Ends every stall now.
  void release_stalls();

  struct Seen {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  std::vector<Seen> requests() const;

 private:
  struct Entry {
    ServedFile file;
    int data_requests = 0;
  };
  void accept_loop();
  void serve(int fd);
  void close_conn(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;               // guarded by mu_
  std::map<std::string, Entry> files_;  // guarded by mu_; by path
  std::vector<Seen> seen_;              // guarded by mu_
  std::vector<std::thread> workers_;    // guarded by mu_
  std::vector<int> open_fds_;           // guarded by mu_
};

std::string sha256_hex(const std::string& data);

}  // namespace velto::models::testing
