/*
 * Turns the results of the audio commands into JSON and describes their types for the bindings.
 * Each record has one table of keys and member pointers, and both its encoder and its description
 * read that table, so they agree on names and order. The permission enumeration has no table: its
 * texts stand in the encoder and again in the description, and a change to one must be made in the
 * other.
 */
#include "commands/bindings/audio_types.h"

#include "commands/bindings/record_wire.h"

namespace velto::commands {
namespace {

// The table is built on the first call and kept, and a local static is initialised once even when
// threads arrive together. The order of the members here is the order of the keys in the JSON.
const Record<AudioDevice>& audio_device() {
  static const Record<AudioDevice> r("AudioDevice", {"src/commands/audio", 37, 48}, "",
                                     {member("index", &AudioDevice::index), member("name", &AudioDevice::name),
                                      member("is_default", &AudioDevice::is_default)});
  return r;
}

const Record<CustomSounds>& custom_sounds() {
  static const Record<CustomSounds> r("CustomSounds", {"src/commands/audio", 17, 21}, "",
                                      {member("start", &CustomSounds::start), member("stop", &CustomSounds::stop)});
  return r;
}

const Record<WindowsMicrophonePermissionStatus>& permission_status() {
  using W = WindowsMicrophonePermissionStatus;
  // The access members are described through Wire<PermissionAccess>, so describing this record
  // also brings that enumeration into the registry, ahead of the record.
  static const Record<W> r("WindowsMicrophonePermissionStatus", {"src/commands/audio", 52, 48}, "",
                           {member("supported", &W::supported), member("overall_access", &W::overall_access),
                            member("device_access", &W::device_access), member("app_access", &W::app_access),
                            member("desktop_app_access", &W::desktop_app_access)});
  return r;
}

}  // namespace

ojson Wire<PermissionAccess>::encode(PermissionAccess value) {
  switch (value) {
    case PermissionAccess::Allowed: return "allowed";
    case PermissionAccess::Denied: return "denied";
    case PermissionAccess::Unknown: break;
  }
  // Reached for Unknown and for a value outside the enumerators, so the front end gets one of the
  // three described texts in every case.
  return "unknown";
}
TypeExpr Wire<PermissionAccess>::describe(TypeRegistry& reg) {
  return reg.ensure("PermissionAccess", [](TypeRegistry&) {
    // The location is part of the contract too: the tests expect it as "src/commands/audio:44:69".
    return unit_enum_type("PermissionAccess", {"src/commands/audio", 44, 69}, "",
                          {{"allowed", ""}, {"denied", ""}, {"unknown", ""}});
  });
}

ojson Wire<AudioDevice>::encode(const AudioDevice& v) { return audio_device().encode(v); }
TypeExpr Wire<AudioDevice>::describe(TypeRegistry& reg) { return audio_device().describe(reg); }
ojson Wire<CustomSounds>::encode(const CustomSounds& v) { return custom_sounds().encode(v); }
TypeExpr Wire<CustomSounds>::describe(TypeRegistry& reg) { return custom_sounds().describe(reg); }
ojson Wire<WindowsMicrophonePermissionStatus>::encode(const WindowsMicrophonePermissionStatus& v) {
  return permission_status().encode(v);
}
TypeExpr Wire<WindowsMicrophonePermissionStatus>::describe(TypeRegistry& reg) {
  return permission_status().describe(reg);
}

}  // namespace velto::commands
