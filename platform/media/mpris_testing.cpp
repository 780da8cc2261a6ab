/*
 * Runs a small D-Bus service on a thread of its own: the constructor starts the thread, which
 * connects, exports the player object, takes the bus name and then runs a GLib main loop that
 * dispatches incoming calls. The constructor blocks until that setup has succeeded or failed. The
 * status and the call list are shared between the loop's thread and the test's thread under one
 * mutex. The destructor ends the loop and joins the thread before it frees the loop and its
 * context.
 */
#include "platform/media/mpris_testing.h"

#include <gio/gio.h>

#include <condition_variable>

namespace velto::platform::media::testing {

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.mpris.MediaPlayer2.Player'>"
    "<method name='Play'/><method name='Pause'/>"
    "<property name='PlaybackStatus' type='s' access='read'/>"
    "</interface></node>";

}  // namespace

struct FakeMprisPlayer::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string status;                // guarded by mu
  std::vector<std::string> calls;    // guarded by mu
  bool started = false, ok = false;  // guarded by mu
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Runs on the loop's thread. GDBus checks a call against the introspection data first, so the
  // method is Play or Pause here, and whatever is not Play sets "Paused".
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mu);
      self->calls.push_back(method);
      self->status = std::string(method) == "Play" ? "Playing" : "Paused";
    }
    // Replying after the update means that a caller with its answer in hand already sees the new
    // status and call. The null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    return g_variant_new_string(self->status.c_str());
  }

  void run(const std::string& address, const std::string& name) {
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so the push must come before the object is registered.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool registered = false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (bus) {
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
      // The object is exported before the name is requested, so whoever finds the name also finds
      // the player behind it.
      registered = g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", info->interfaces[0], &vtable, this,
                                                     nullptr, nullptr) > 0;
      // No time limit: a busy machine answers late, and the test's own limit ends one that never does.
      GVariant* r =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      // A name that another connection owns gives reply 3, and a failed call leaves reply at 0;
      // either way the player is not ready.
      registered = registered && reply == 1;  // primary owner
    }
    if (error) g_error_free(error);
    {
      // Set on failure too: the constructor waits for started without a time limit.
      std::lock_guard lock(mu);
      started = true;
      ok = registered;
    }
    cv.notify_all();
    if (registered) g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
  }
};

FakeMprisPlayer::FakeMprisPlayer(const std::string& address, const std::string& bus_name, const std::string& status)
    : impl_(std::make_unique<Impl>()) {
  impl_->status = status;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* impl = impl_.get();
  // The raw pointer stays valid because the destructor joins the thread before impl_ is released.
  impl_->thread = std::thread([impl, address, bus_name] { impl->run(address, bus_name); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->started; });
  ready_ = impl_->ok;
}

// The constructor can return before g_main_loop_run has begun, and a direct quit at that moment
// would be lost. Queued on the context, it waits until the loop runs. If the loop never runs, the
// thread ends by itself and the join still returns.
FakeMprisPlayer::~FakeMprisPlayer() {
  // The loop may not run yet when the name could not be taken; quit from inside its context.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::string FakeMprisPlayer::status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

std::vector<std::string> FakeMprisPlayer::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace velto::platform::media::testing
