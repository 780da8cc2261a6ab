#pragma once
// Whether a laptop's lid is closed, from the ACPI lid button state. Machines without a lid (or
// without the ACPI interface) count as open.

#include <filesystem>

namespace velto::platform::audio {

// Reads "<acpi_root>/<LID*>/state" ("state:      closed"). True only when some lid reports
// closed.
bool lid_closed(const std::filesystem::path& acpi_root = "/proc/acpi/button/lid");

}  // namespace velto::platform::audio
