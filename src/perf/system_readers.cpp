/*
 * Reads CPU time, memory, core count and battery state from getrusage, sysconf, /proc and sysfs.
 * Each reader gets its raw text or struct, passes it through the small parsing helpers at the top,
 * and returns an empty optional when a needed source cannot be read; the core count falls back to
 * 1 instead. Nothing is cached and no state is shared, so the readers can be called in any order.
 */
#include "perf/system_readers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::perf {
namespace fs = std::filesystem;
namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

std::string trimmed(std::string_view s) {
  const char* space = " \t\r\n";
  size_t begin = s.find_first_not_of(space);
  // Blank input has to leave here, because begin is npos and would be no valid start for substr.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(space);
  return std::string(s.substr(begin, end - begin + 1));
}

// The first line of a small sysfs attribute, trimmed; none when it cannot be read.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return trimmed(line);
}

// A whole number with an optional leading "+", up to `max`.
std::optional<uint64_t> whole_number(std::string_view text, uint64_t max) {
  // Only one plus sign is dropped, so "+" alone is empty and refused, and "++5" fails at its
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the next line can neither pass max nor wrap. With max 255 and
    // value 25, digit 6 gives (255 - 6) / 10 = 24, below 25, so 256 is refused; digit 5 gives 25
    // and 255 is accepted. The subtraction needs a max of at least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<double> process_cpu_seconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<float> peak_resident_mb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(usage.ru_maxrss) / 1024.0);  // ru_maxrss is in KiB here
}

std::optional<uint64_t> parse_vm_rss_kib(std::string_view status) {
  constexpr std::string_view kKey = "VmRSS:";
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.substr(0, kKey.size()) == kKey) {
      std::string value = trimmed(line.substr(kKey.size()));
      // "VmRSS:    2048 kB" arrives here as "2048 kB" and yields 2048. The length test comes first
      // because size() - 3 would wrap on a shorter value.
      if (value.size() < 3 || value.substr(value.size() - 3) != " kB") return std::nullopt;
      return whole_number(trimmed(value.substr(0, value.size() - 3)), UINT64_MAX);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<float> resident_memory_mb(const fs::path& status_file) {
  std::ifstream in(status_file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto kib = parse_vm_rss_kib(text.str());
  if (!kib) return std::nullopt;
  return static_cast<float>(static_cast<double>(*kib) / 1024.0);
}

uint32_t online_cores() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

std::optional<BatteryState> read_battery(const fs::path& power_supply_dir) {
  std::error_code ec;
  std::vector<fs::path> supplies;
  // The error code keeps a missing folder from throwing: the loop then ends with no supplies and
  // the result is none.
  for (fs::directory_iterator it(power_supply_dir, ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  // Directory order is unspecified, so sorting makes the same battery win on each call when there
  // are several.
  std::sort(supplies.begin(), supplies.end());

  std::optional<fs::path> battery;
  bool external_known = false, external_online = false;
  for (const auto& supply : supplies) {
    auto type = attribute(supply / "type");
    if (!type) continue;
    if (*type == "Battery") {
      // A supply without a scope attribute reads as "" and so counts as the machine's own battery.
      if (!battery && attribute(supply / "scope").value_or("") != "Device") battery = supply;
    } else if (*type == "Mains" || type->rfind("USB", 0) == 0) {
      external_known = true;
      if (attribute(supply / "online").value_or("0") == "1") external_online = true;
    }
  }
  if (!battery) return std::nullopt;

  BatteryState state;
  if (auto capacity = attribute(*battery / "capacity")) {
    // A capacity above 255 or not a number leaves percent unset; the limit also makes the
    // narrowing cast lossless.
    if (auto percent = whole_number(*capacity, 255)) state.percent = static_cast<uint8_t>(*percent);
  }
  const std::string status = lower(attribute(*battery / "status").value_or(""));
  state.charging = status == "charging" || status == "full";
  // A battery reported as full with the mains unplugged still counts as on battery when a supply
  // is listed; the status text decides only when none is.
  state.on_battery = external_known ? !external_online : status == "discharging";
  return state;
}

const char* os_text() {
#if defined(__x86_64__)
  return "linux x86_64";
#elif defined(__aarch64__)
  return "linux aarch64";
#elif defined(__i386__)
  return "linux x86";
#elif defined(__arm__)
  return "linux arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux riscv64";
#else
  return "linux unknown";
#endif
}

}  // namespace velto::perf
