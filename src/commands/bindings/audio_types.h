#pragma once
// The records of the audio device commands on the command boundary.

#include <string>

#include "commands/wire.h"

namespace velto::commands {

// One entry of a device list. The first entry of every list is {"default", "Default", true}, the
// system's default device; the real devices follow with their position as decimal text.
struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
};

// Whether the custom chimes "custom_start.wav" and "custom_stop.wav" exist in the data folder.
struct CustomSounds {
  bool start = false;
  bool stop = false;
};

enum class PermissionAccess { Allowed, Denied, Unknown };

struct WindowsMicrophonePermissionStatus {
  bool supported = false;
  PermissionAccess overall_access = PermissionAccess::Unknown;
  PermissionAccess device_access = PermissionAccess::Unknown;
  PermissionAccess app_access = PermissionAccess::Unknown;
  PermissionAccess desktop_app_access = PermissionAccess::Unknown;
};

template <>
struct Wire<PermissionAccess> {
  static ojson encode(PermissionAccess value);
  static TypeExpr describe(TypeRegistry& reg);
};

#define VELTO_RESULT_WIRE(T)                    \
  template <>                                   \
  struct Wire<T> {                              \
    static ojson encode(const T& value);        \
    static TypeExpr describe(TypeRegistry& reg); \
  };
VELTO_RESULT_WIRE(AudioDevice)
VELTO_RESULT_WIRE(CustomSounds)
VELTO_RESULT_WIRE(WindowsMicrophonePermissionStatus)
#undef VELTO_RESULT_WIRE

}  // namespace velto::commands
