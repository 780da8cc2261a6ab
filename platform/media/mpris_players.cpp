/*
 * Pauses a music player over the D-Bus session bus and sets it playing again. Each request opens
 * its own connection, turns the player's name into a bus name, checks that something owns it and
 * only then calls the player. Nothing is remembered between requests except the address and the
 * timeout, so the caller has to keep the result of the pause to know whether a resume is due.
 */
#include "platform/media/music_players.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace velto::platform::media {
namespace {

constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// One deleter for three GLib types, picked by pointer type. unique_ptr skips it for null, which
// these release functions must not be given.
struct Unref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Takes ownership of the error; the message is copied into the result before the error is freed.
std::string take_message(GError* error) {
  Owned<GError> owned(error);
  return error ? error->message : "unknown error";
}

// An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 and no explicit address,
// the result is unix:path=/run/user/1000/bus, provided that socket exists.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    const std::filesystem::path bus = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

class MprisPlayers final : public MusicPlayers {
 public:
  // GDBus takes an int, so a longer timeout is capped: 3000000000 ms becomes 2147483647 instead of
  // wrapping negative.
  MprisPlayers(std::optional<std::string> address, std::chrono::milliseconds timeout)
      : address_(std::move(address)),
        timeout_ms_(static_cast<int>(
            std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()))) {}

  // Fails only when the bus cannot be reached. An unknown, absent or silent player gives false,
  // and true means the player answered the Pause call.
  Result<bool> pause_if_playing(const std::string& player) override {
    auto bus = connect();
    if (!bus) return std::move(bus).take_error();
    auto name = mpris_bus_name(player);
    // Asking for the owner first matters: a call to an unowned name could make the bus start the
    // player.
    if (!name || !has_owner(bus->get(), *name)) return false;
    // Only a player that plays is paused, so the stop resumes nothing the user had paused.
    if (playback_status(bus->get(), *name) != "Playing") return false;
    return call(bus->get(), *name, "Pause");
  }

  // A player that has gone since the pause is no error, as there is nothing left to resume.
  Status resume(const std::string& player) override {
    auto bus = connect();
    if (!bus) return Error{bus.error()};
    auto name = mpris_bus_name(player);
    if (!name || !has_owner(bus->get(), *name)) return {};
    if (!call(bus->get(), *name, "Play")) return make_error(player + " did not take the request to play");
    return {};
  }

 private:
  Result<Owned<GDBusConnection>> connect() {
    std::optional<std::string> address = address_ ? address_ : session_bus_address();
    if (!address) return make_error("no session bus");
    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello that a bus expects before it routes calls.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) return make_error("cannot reach the session bus: " + take_message(error));
    return Owned<GDBusConnection>(c);
  }

  // Returns null on any failure, including a reply of another type than `reply`. The call consumes
  // the floating `args`. The timeout applies per call, so a pause, with its three calls, can wait
  // three times as long.
  Owned<GVariant> call_sync(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                            const char* method, GVariant* args, const char* reply) const {
    GError* error = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              timeout_ms_, nullptr, &error);
    if (error) g_error_free(error);
    return Owned<GVariant>(v);
  }

  bool has_owner(GDBusConnection* bus, const std::string& name) const {
    auto r = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()), "(b)");
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r.get(), "(b)", &owned);
    return owned;
  }

  std::string playback_status(GDBusConnection* bus, const std::string& name) const {
    auto r = call_sync(bus, name, kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), "(v)");
    if (!r) return "";
    // Unpacking "(v)" hands over a new reference, hence the owner. The player chooses the type
    // inside, so it is checked before being read as a string.
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    Owned<GVariant> value(inner);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return "";
    return g_variant_get_string(value.get(), nullptr);
  }

  bool call(GDBusConnection* bus, const std::string& name, const char* method) const {
    // Even a method without results answers with an empty tuple, so null means failure.
    return call_sync(bus, name, kPlayerPath, kPlayerInterface, method, nullptr, nullptr) != nullptr;
  }

  std::optional<std::string> address_;
  int timeout_ms_;
};

}  // namespace

// The match is exact and case-sensitive: "spotify" yields nullopt, which both requests treat like
// a player that isn't running.
std::optional<std::string> mpris_bus_name(std::string_view player) {
  if (player == "Spotify") return "org.mpris.MediaPlayer2.spotify";
  return std::nullopt;
}

// Does not touch the bus; an unreachable one shows up at the first request.
std::shared_ptr<MusicPlayers> mpris_players(std::optional<std::string> bus_address,
                                            std::chrono::milliseconds answer_timeout) {
  return std::make_shared<MprisPlayers>(std::move(bus_address), answer_timeout);
}

}  // namespace velto::platform::media
