#include "support/network_watch.h"

#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/process.h"

namespace velto::testing_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStrace = "/usr/bin/strace";

// What the system calls of one line of the record are about: its process, the call, and the
// rest of the line (the arguments and, once it returned, its result).
struct Call {
  std::string pid, name, rest;
};

std::optional<Call> parse_call(const std::string& line) {
  static const std::regex shape(R"(^(\d+) +([a-z0-9_]+)\((.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;  // "<... resumed>" and the like
  return Call{m[1], m[2], m[3]};
}

bool failed(const Call& call) { return std::regex_search(call.rest, std::regex(R"(\) += -1 )")); }

bool loopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// The files a name lookup reads, and the socket of systemd's resolver, which looks names up for
// a program. glibc's cache daemon is asked for users and groups as well, so a connection to it
// says nothing by itself; a host lookup it does not answer from its cache goes on to these files.
bool lookup_file(const std::string& path) {
  return path == "/etc/resolv.conf" || path == "/etc/hosts" || path == "/etc/host.conf" || path == "/etc/gai.conf";
}
bool lookup_service(const std::string& path) { return path.rfind("/run/systemd/resolve/", 0) == 0; }

std::vector<Call> calls_in(const fs::path& log) {
  std::vector<Call> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto call = parse_call(line)) out.push_back(std::move(*call));
  return out;
}

// Binding a socket to an address other than loopback opens it to the network as much as
// connecting does.
bool sends_or_connects(const std::string& name) {
  return name == "connect" || name == "bind" || name == "sendto" || name == "sendmsg" || name == "sendmmsg";
}

// The path a call that takes one names (open, openat, creat, mkdir, mkdirat), as strace shows it:
// relative to its folder descriptor when that is not the working folder.
std::optional<std::string> path_of(const Call& call) {
  static const std::regex at_path(R"(^(AT_FDCWD|\d+), "([^"]*)\")");
  static const std::regex plain_path(R"(^"([^"]*)\")");
  std::smatch m;
  if ((call.name == "openat" || call.name == "mkdirat") && std::regex_search(call.rest, m, at_path))
    return m[1] == "AT_FDCWD" ? m[2].str() : "<folder " + m[1].str() + ">/" + m[2].str();
  if ((call.name == "open" || call.name == "creat" || call.name == "mkdir") &&
      std::regex_search(call.rest, m, plain_path))
    return m[1].str();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NetworkWatch::unavailable() {
  if (access(kStrace, X_OK) != 0) return std::string("strace is not installed (scripts/debian-packages.txt lists it)");
  auto r = run_process({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=connect", "/bin/true"});
  if (r.exit_code != 0) return "strace cannot trace a program here: " + r.err;
  return std::nullopt;
}

std::vector<std::string> NetworkWatch::command(const std::vector<std::string>& argv) const {
  // Strings in full, so that paths are never cut short; signals are not the watch's business.
  std::vector<std::string> out{kStrace,
                               "-f",
                               "-qq",
                               "-s",
                               "1024",
                               "-o",
                               log_.string(),
                               "-e",
                               "signal=none",
                               "-e",
                               "trace=connect,bind,sendto,sendmsg,sendmmsg,open,openat,creat,mkdir,mkdirat",
                               "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> NetworkWatch::reaching_out() const {
  static const std::regex inet(R"re(sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]*)"\))re");
  static const std::regex inet6(R"re(sa_family=AF_INET6, sin6_port=htons\((\d+)\).*?inet_pton\(AF_INET6, "([^"]*)")re");
  static const std::regex unix_path(R"re(sa_family=AF_UNIX, sun_path="([^"]*)")re");
  static const std::regex other_family(R"re(sa_family=(AF_[A-Z0-9]+))re");
  std::vector<std::string> out;
  for (const Call& call : calls_in(log_)) {
    if (sends_or_connects(call.name)) {
      for (const std::regex* family : {&inet, &inet6}) {
        for (std::sregex_iterator it(call.rest.begin(), call.rest.end(), *family), end; it != end; ++it) {
          const std::string port = (*it)[1], address = (*it)[2];
          if (port == "53")
            out.push_back(call.pid + " name lookup: " + call.name + " to " + address + " port 53");
          else if (!loopback(address))
            out.push_back(call.pid + " " + call.name + " to " + address + " port " + port);
        }
      }
      std::smatch m;
      if (std::regex_search(call.rest, m, unix_path) && lookup_service(m[1]))
        out.push_back(call.pid + " name lookup: " + call.name + " to " + m[1].str());
      for (std::sregex_iterator it(call.rest.begin(), call.rest.end(), other_family), end; it != end; ++it) {
        const std::string family = (*it)[1];
        if (family != "AF_INET" && family != "AF_INET6" && family != "AF_UNIX" && family != "AF_NETLINK" &&
            family != "AF_UNSPEC")
          out.push_back(call.pid + " " + call.name + " over " + family);
      }
    } else if (auto path = path_of(call); path && lookup_file(*path)) {
      out.push_back(call.pid + " name lookup: " + call.name + " of " + *path);
    }
  }
  return out;
}

std::vector<std::string> NetworkWatch::connections() const {
  static const std::regex address(R"re(\{sa_family=([^}]*)\})re");
  std::vector<std::string> out;
  for (const Call& call : calls_in(log_)) {
    if (call.name != "connect") continue;
    std::smatch m;
    const std::string where = std::regex_search(call.rest, m, address) ? m[1].str() : call.rest;
    static const std::regex result(R"(\) += (.*)$)");
    std::smatch r;
    const std::string outcome = std::regex_search(call.rest, r, result) ? r[1].str() : "(unfinished)";
    out.push_back(call.pid + " " + where + " = " + outcome);
  }
  return out;
}

std::vector<std::string> NetworkWatch::created_outside(const std::vector<fs::path>& own) const {
  static const std::regex writing(R"(O_CREAT|O_WRONLY|O_RDWR|O_TRUNC|O_APPEND)");
  std::vector<std::string> out;
  for (const Call& call : calls_in(log_)) {
    auto path = path_of(call);
    if (!path || failed(call)) continue;
    const bool makes_folder = call.name == "mkdir" || call.name == "mkdirat";
    if (!makes_folder && call.name != "creat" && !std::regex_search(call.rest, writing)) continue;
    bool inside = path->rfind("/dev/", 0) == 0 || path->rfind("/proc/", 0) == 0 || path->rfind("/sys/", 0) == 0;
    for (const fs::path& folder : own) {
      const std::string prefix = folder.string() + "/";
      if (*path == folder.string() || path->rfind(prefix, 0) == 0) inside = true;
    }
    if (!inside) out.push_back(call.pid + " " + call.name + " " + *path);
  }
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace velto::testing_support
