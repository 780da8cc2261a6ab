/*
 * Answers HTTP requests on a loopback port: one thread accepts connections and starts a worker for
 * each, which reads a request, records it, looks up its path and replies with the faults that
 * entry asks for. A single mutex guards the shared maps, lists and release flag, and is not held
 * while sending. Stalled workers sleep on a condition variable until they are released or the
 * server is destroyed. Destruction joins the acceptor before it takes the worker list, so no
 * worker can be added afterwards.
 */
#include "managers/model/testing/hub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace velto::models::testing {

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0x0a becomes "0a" and a 32-byte digest gives 64
    // characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client that
    // has hung up into an error return; without it SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

HubServer::HubServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers can run side by side; getsockname reads
  // the choice back for base_url.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HubServer::~HubServer() {
  // Must be set before the listening socket is shut down: accept then fails, and accept_loop
  // returns only if it sees this flag.
  stopping_ = true;
  release_stalls();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv or send. The list holds no closed descriptor, because
    // close_conn removes and closes under this same mutex.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out of the member so that the joins run without the lock; a finishing worker needs mu_
    // in close_conn, and joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string HubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HubServer::add_repo_file(const std::string& repo, const std::string& revision, const std::string& filename,
                              ServedFile file) {
  if (file.etag.empty()) file.etag = sha256_hex(file.body);
  std::string rev;
  // serve looks paths up as they were sent, without decoding, so a revision "refs/pr/1" has to be
  // stored as "refs%2Fpr%2F1".
  for (char c : revision) rev += c == '/' ? std::string("%2F") : std::string(1, c);
  std::lock_guard lock(mu_);
  // The blob path and the resolve path are separate entries with separate request counts, so a
  // fault for the first N requests applies to each path on its own.
  files_["/blobs/" + file.etag] = Entry{file, 0};
  files_["/" + repo + "/resolve/" + rev + "/" + filename] = Entry{std::move(file), 0};
}

void HubServer::add_file(const std::string& path, ServedFile file) {
  std::lock_guard lock(mu_);
  files_[path] = Entry{std::move(file), 0};
}

void HubServer::release_stalls() {
  {
    std::lock_guard lock(mu_);
    // Stays set, so later stalls end at once too. Changing it under the mutex keeps a worker from
    // missing the wake-up between its check and its sleep.
    released_ = true;
  }
  stall_cv_.notify_all();
}

std::vector<HubServer::Seen> HubServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HubServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HubServer::serve(int fd) {
  // One request per connection, then close: simple and enough for the clients under test.
  std::string req;
  char buf[4096];
  // Reads up to the blank line that ends the headers. If the client closes early, whatever arrived
  // is parsed.
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  Seen seen;
  std::istringstream lines(req);
  std::string line;
  std::getline(lines, line);
  {
    std::istringstream first(line);
    std::string method;
    first >> method >> seen.path;
  }
  // getline splits at "\n" and leaves the "\r", so the blank line shows up as a lone "\r".
  while (std::getline(lines, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    seen.headers[lower(line.substr(0, colon))] = value;
  }
  std::unique_lock lock(mu_);
  seen_.push_back(seen);
  auto it = files_.find(seen.path);
  if (it == files_.end()) {
    lock.unlock();
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_conn(fd);
    return;
  }
  // Copied so that the lock can be dropped before any slow sending, even if the entry is replaced
  // meanwhile.
  ServedFile f = it->second.file;
  const bool is_resolve = seen.path.find("/resolve/") != std::string::npos;
  const std::string range = seen.headers.count("range") ? seen.headers["range"] : "";
  const bool metadata = is_resolve && range == "bytes=0-0";
  // Holds the count before this request: with fail_first = 2, indexes 0 and 1 fail and index 2 is
  // served. A metadata request gets -1 and leaves the count alone.
  int index = metadata ? -1 : it->second.data_requests++;
  lock.unlock();

  if (index >= 0 && index < f.stall_head_first) {
    std::unique_lock wait(mu_);
    stall_cv_.wait(wait, [&] { return released_ || stopping_; });
  }
  std::string hub_headers;
  if (is_resolve) {
    hub_headers = "X-Repo-Commit: " + f.commit + "\r\nX-Linked-Etag: \"" + f.etag + "\"\r\n";
    if (f.send_linked_size) hub_headers += "X-Linked-Size: " + std::to_string(f.body.size()) + "\r\n";
  }
  // Comes before the status and failure switches, so with a redirect those take effect on the blob
  // path, whose entry carries the same settings.
  if (is_resolve && f.redirect) {
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /blobs/" + f.etag + "\r\n" + hub_headers +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
    close_conn(fd);
    return;
  }
  if (f.status_override) {
    send_all(fd, "HTTP/1.1 " + std::to_string(f.status_override) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_conn(fd);
    return;
  }
  if (index >= 0 && index < f.fail_first) {
    send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close_conn(fd);
    return;
  }
  // Range "bytes=a-b" or "bytes=a-".
  uint64_t size = f.body.size(), first = 0, last = size ? size - 1 : 0;
  bool ranged = false;
  if (f.honor_range && range.rfind("bytes=", 0) == 0) {
    std::string asked = range.substr(6);
    auto dash = asked.find('-');
    first = std::stoull(asked.substr(0, dash));
    std::string tail = asked.substr(dash + 1);
    // Both ends are inclusive and an end past the body is clamped: for 10 bytes, "bytes=4-99"
    // gives first 4 and last 9, so 6 bytes are sent.
    if (!tail.empty()) last = std::min<uint64_t>(std::stoull(tail), size - 1);
    // An empty body has no valid start, so even "bytes=0-" ends here.
    if (first >= size) {
      send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close_conn(fd);
      return;
    }
    ranged = true;
  }
  std::string part = size ? f.body.substr(first, last - first + 1) : std::string();
  // XOR with a nonzero value alters each byte but keeps the length, so only a check of the content
  // can notice.
  if (f.wrong_bytes && !metadata)
    for (char& c : part) c = static_cast<char>(c ^ 0x5a);
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (ranged)
    head += "Content-Range: " +
            f.content_range_override.value_or("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(size)) +
            "\r\n";
  if (f.send_length) head += "Content-Length: " + std::to_string(part.size()) + "\r\n";
  head += hub_headers + "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) {
    close_conn(fd);
    return;
  }
  // The metadata test is needed here: its index of -1 is below even a limit of 0, which would turn
  // the fault on.
  const bool drop = !metadata && index < f.drop_first;
  const bool stall = !metadata && index < f.stall_first;
  if (drop) {
    // The headers have already announced the full part, so the client sees the connection end
    // early. Drop wins when a request falls under both drop and stall.
    send_all(fd, part.substr(0, part.size() / 2));
  } else if (stall) {
    send_all(fd, part.substr(0, std::min(f.stall_after, part.size())));
    std::unique_lock wait(mu_);
    stall_cv_.wait(wait, [&] { return released_ || stopping_; });
  } else {
    // Bodies go out in pieces so that progress has chunks to count.
    for (size_t off = 0; off < part.size(); off += 16384) {
      if (!send_all(fd, part.substr(off, 16384))) break;
      if (f.piece_delay.count() > 0) std::this_thread::sleep_for(f.piece_delay);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  close_conn(fd);
}

// Removal and close share one lock because the system may reuse a descriptor number once it is
// closed; the destructor could otherwise shut down an unrelated connection.
void HubServer::close_conn(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace velto::models::testing
