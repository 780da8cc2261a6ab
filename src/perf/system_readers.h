#pragma once
// What the performance snapshot reads of the process and the machine, from the kernel's own
// interfaces (never a spawned tool): resource usage, /proc/self/status and the power supplies
// in sysfs. The parsers take text or a folder so tests feed them fixtures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "perf/perf_records.h"

namespace velto::perf {

// User plus system CPU seconds of the whole process; none when the usage cannot be read.
std::optional<double> process_cpu_seconds();

// Peak resident memory of the process in MiB; none when the usage cannot be read.
std::optional<float> peak_resident_mb();

// The "VmRSS:" line of a /proc/<pid>/status text, in KiB; none when absent or malformed.
std::optional<uint64_t> parse_vm_rss_kib(std::string_view status);

// Current resident memory of the process in MiB, from the status file; none when unreadable.
std::optional<float> resident_memory_mb(const std::filesystem::path& status_file = "/proc/self/status");

// Logical processors online; 1 when the count is unavailable.
uint32_t online_cores();

// The machine's internal battery as the power-supply class folder describes it: the first
// supply (by name) of type "Battery" that is not a peripheral's (scope "Device"). `percent`
// comes from "capacity" (a whole number 0 to 255, else none); `charging` is true while its
// status is "Charging" or "Full"; `on_battery` is true when no mains or USB supply is online,
// or, where the machine reports none, while the battery is "Discharging". None without a battery.
std::optional<BatteryState> read_battery(const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

// The operating system and processor architecture, joined by one blank ("linux x86_64").
const char* os_text();

}  // namespace velto::perf
