/*
 * One handler serves POST and GET on every path: it stores a copy of the request under the lock,
 * then asks the responder for the reply. The port is bound in the constructor before the listening
 * thread starts, so base() is valid as soon as the object exists. The destructor stops the server
 * and joins that thread.
 */
#pragma once
// A chat-completions stand-in on 127.0.0.1 for the client tests: records every request and
// answers with whatever the test's responder returns.

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::llm_client::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
};

class LoopbackServer {
 public:
  using Responder = std::function<Reply(const SeenRequest&, size_t index)>;

  explicit LoopbackServer(Responder responder) : responder_(std::move(responder)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.headers, req.body};
      size_t index;
      {
        std::lock_guard lock(mu_);
        // The index is the request's zero-based arrival number, taken under the same lock as the
        // push so that no two requests share one.
        index = requests_.size();
        requests_.push_back(seen);
      }
      // Runs on a server thread with the lock released, so a responder may take its time without
      // blocking requests().
      Reply r = responder_(seen, index);
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Responder responder_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
};

}  // namespace velto::llm_client::testing
