/*
 * Plays the desktop panel's part in the tray protocol over D-Bus, so that tests can read, click
 * and open an application's tray menu. A GLib loop on a thread of its own owns the watcher name
 * and records the latest registered item under mu. Callers' threads copy that item and make
 * blocking calls to it; menu requests first read its Menu property to find the menu object.
 * open_menu also grabs the keyboard on an X connection that stays open until close_menu or the
 * destructor.
 */
#include "platform/shell/testing/status_notifier_host.h"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::shell::testing {
namespace {

// GDBus checks incoming calls against this description and refuses wrong argument types itself, so
// on_call can unpack its parameters unchecked.
const char* const kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// Keys are joined with "+" across all the chords: [["Control", "Shift", "comma"]] gives
// "Ctrl+Shift+,". Only names of one character are put in upper case; others, such as "Shift", pass
// as they are.
std::string shortcut_text(GVariant* shortcut) {
  // [["Control", "q"]] -> "Ctrl+Q"
  std::string out;
  GVariantIter outer;
  g_variant_iter_init(&outer, shortcut);
  GVariant* keys;
  while ((keys = g_variant_iter_next_value(&outer))) {
    GVariantIter inner;
    g_variant_iter_init(&inner, keys);
    const gchar* key;
    // "&s" lends a pointer into keys, so keys is released only after this loop.
    while (g_variant_iter_next(&inner, "&s", &key)) {
      std::string k = key;
      if (k == "Control") k = "Ctrl";
      else if (k == "comma") k = ",";
      else if (k.size() == 1) k = std::string(1, char(g_ascii_toupper(k[0])));
      if (!out.empty()) out += "+";
      out += k;
    }
    g_variant_unref(keys);
  }
  return out;
}

}  // namespace

// The bus, context and loop are set before the thread starts and freed after it is joined, so they
// need no lock. What the loop's callbacks write and callers read is guarded by mu.
struct StatusNotifierHost::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  // Set and used on the loop's thread only, which undoes both registrations when the loop ends.
  guint owner = 0, object = 0;
  std::mutex mu;
  std::condition_variable changed;
  std::string item_name, item_path;  // guarded by mu
  bool owned = false, lost = false;  // guarded by mu
  Display* holding = nullptr;        // the display whose keyboard an open menu holds (callers' thread)

  // An item registers with either a bus name or an object path. From sender ":1.42", "/org/x/Item"
  // gives that path on ":1.42", while "org.x.Item" gives that name with the path
  // "/StatusNotifierItem". A later registration replaces the earlier one.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string name = sender, path = "/StatusNotifierItem";
      if (service && service[0] == '/') path = service;
      else if (service) name = service;
      {
        std::lock_guard lock(self->mu);
        self->item_name = name;
        self->item_path = path;
      }
      self->changed.notify_all();
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                    nullptr);
    }
    // None of the interface's methods returns a value, so one empty reply serves them all; without
    // it the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // At most one item is listed, as name and path run together, for example ":1.42/org/x/Item";
    // before a registration the array is empty.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu);
    if (!self->item_name.empty()) g_variant_builder_add(&items, "s", (self->item_name + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  // Takes over a floating params and returns a reply the caller must unref, or null on an error, a
  // reply of another type than asked for, or no answer within 5 seconds. The error's text is
  // dropped.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, params,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &error);
    if (error) g_error_free(error);
    return r;
  }

  std::optional<std::string> property(const std::string& name) {
    std::string dest, path;
    {
      // Copied out so that mu is not held during the call, which can take seconds and would block
      // on_call meanwhile.
      std::lock_guard lock(mu);
      dest = item_name;
      path = item_path;
    }
    if (dest.empty()) return std::nullopt;
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    // Menu is an object path rather than a string, so both types are taken; a property of another
    // type gives nothing.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  // Walks a dbusmenu layout (ia{sv}av): the outline, or the id of the entry with `wanted` text.
  void walk(GVariant* node, const std::string& indent, std::string& outline, const std::string* wanted,
            std::optional<int>& found, bool top) {
    gint32 id;
    GVariant* props;
    GVariant* children;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    // Menus leave out properties that have their default value, and a failed lookup does not touch
    // its variable, so these starting values are the defaults.
    gboolean visible = TRUE, enabled = TRUE;
    g_variant_dict_lookup(&dict, "visible", "b", &visible);
    g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    const gchar* toggle = nullptr;
    gint32 state = 0;
    g_variant_dict_lookup(&dict, "type", "&s", &type);
    g_variant_dict_lookup(&dict, "label", "&s", &label);
    g_variant_dict_lookup(&dict, "toggle-type", "&s", &toggle);
    g_variant_dict_lookup(&dict, "toggle-state", "i", &state);
    GVariant* shortcut = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"));
    std::string child_indent = indent;
    // The root stands for the menu itself and gets no line; its children start at the root's own
    // indent.
    if (!top && visible) {
      if (g_strcmp0(type, "separator") == 0) {
        outline += indent + "---\n";
      } else {
        const std::string text = label ? label : "";
        // The first entry with this text in menu order wins, and later ones with the same text are
        // passed over. A disabled entry matches too.
        if (wanted && !found && text == *wanted) found = id;
        outline += indent + "'" + text + "'";
        if (!enabled) outline += " disabled";
        // States other than 1 count as unchecked. The parts keep a fixed order, as in "'Record'
        // disabled unchecked [Ctrl+R]".
        if (g_strcmp0(toggle, "checkmark") == 0) outline += state == 1 ? " checked" : " unchecked";
        if (shortcut) outline += " [" + shortcut_text(shortcut) + "]";
        outline += "\n";
      }
      child_indent = indent + "  ";
    }
    if (shortcut) g_variant_unref(shortcut);
    // A hidden entry takes its whole submenu with it, for both the outline and the search.
    if (top || visible) {
      GVariantIter iter;
      g_variant_iter_init(&iter, children);
      GVariant* child;
      while ((child = g_variant_iter_next_value(&iter))) {
        // Children come as "av", each node boxed in a variant, so the box and the node inside are
        // both released.
        GVariant* inner = g_variant_get_variant(child);
        walk(inner, child_indent, outline, wanted, found, false);
        g_variant_unref(inner);
        g_variant_unref(child);
      }
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(children);
  }

  // Gives the outline and, when wanted is set, puts the matching entry's id in found, which stays
  // empty without a match. Nothing is returned when no item is registered or a call fails; a menu
  // without entries gives an empty string.
  std::optional<std::string> layout(const std::string* wanted, std::optional<int>& found) {
    auto menu = property("Menu");
    std::string dest;
    {
      std::lock_guard lock(mu);
      dest = item_name;
    }
    if (!menu) return std::nullopt;
    // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for all
    // properties.
    GVariant* r = call(dest, *menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       "(u(ia{sv}av))");
    if (!r) return std::nullopt;
    guint32 revision;
    GVariant* root;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    std::string outline;
    walk(root, "", outline, wanted, found, true);
    g_variant_unref(root);
    g_variant_unref(r);
    return outline;
  }
};

StatusNotifierHost::StatusNotifierHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StatusNotifierHost> StatusNotifierHost::start(const std::string& address, std::string* reason) {
  auto impl = std::make_unique<Impl>();
  GError* error = nullptr;
  // This is a connection of its own, not GLib's shared one. The message-bus flag makes GDBus
  // register with the bus, which gives the connection its unique name.
  impl->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!impl->bus) {
    *reason = error ? error->message : "cannot connect to the bus";
    if (error) g_error_free(error);
    return nullptr;
  }
  // A separate context keeps the watcher answering while the caller's thread blocks in a call.
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* raw = impl.get();
  std::promise<bool> ready;
  auto started = ready.get_future();
  impl->thread = std::thread([raw, &ready] {
    // GDBus delivers callbacks to the context that is the thread's default when they are
    // registered, so this must come before the two registrations below.
    g_main_context_push_thread_default(raw->context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    // The object is in place before the name is requested, so a client that sees the name appear
    // can call it at once.
    raw->object = g_dbus_connection_register_object(raw->bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                    raw, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // If another connection already owns the name, the second callback runs instead of the first,
    // and start fails without sitting out its timeout.
    raw->owner = g_bus_own_name_on_connection(
        raw->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mu);
          self->owned = true;
          self->changed.notify_all();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mu);
          self->lost = true;
          self->changed.notify_all();
        },
        raw, nullptr);
    ready.set_value(true);
    g_main_loop_run(raw->loop);
    g_bus_unown_name(raw->owner);
    g_dbus_connection_unregister_object(raw->bus, raw->object);
    g_main_context_pop_thread_default(raw->context);
  });
  // ready is captured by reference, so start must not go on until the thread has set it.
  started.wait();
  std::unique_lock lock(impl->mu);
  // Both flags are set by callbacks in the running loop. When neither comes within 10 seconds,
  // owned is still false and start fails.
  impl->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl->owned || impl->lost; });
  const bool owned = impl->owned;
  // The lock must be gone before the failure path below joins the thread, whose callbacks take mu.
  lock.unlock();
  if (!owned) {
    *reason = "cannot own org.kde.StatusNotifierWatcher";
    StatusNotifierHost stopped(std::move(impl));  // ends the loop and joins its thread
    return nullptr;
  }
  return std::unique_ptr<StatusNotifierHost>(new StatusNotifierHost(std::move(impl)));
}

StatusNotifierHost::~StatusNotifierHost() {
  // Closing the menu sends a call over the bus, so it comes before the teardown.
  if (impl_->holding) close_menu();
  g_main_loop_quit(impl_->loop);
  // The thread still uses the bus, the loop and the context while it winds down, so they are
  // released only after the join.
  impl_->thread.join();
  g_object_unref(impl_->bus);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Returns at once when an item has already registered, since the condition is tested before
// waiting.
bool StatusNotifierHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return !impl_->item_name.empty(); });
}

std::optional<std::string> StatusNotifierHost::item_property(const std::string& name) { return impl_->property(name); }

std::optional<std::string> StatusNotifierHost::item_service() {
  std::lock_guard lock(impl_->mu);
  if (impl_->item_name.empty()) return std::nullopt;
  return impl_->item_name;
}

std::optional<std::string> StatusNotifierHost::menu_outline() {
  std::optional<int> none;
  return impl_->layout(nullptr, none);
}

// True means that the menu answered the click event, not that the application has finished acting
// on it. No entry with this text, or no answer, gives false.
bool StatusNotifierHost::click(const std::string& text) {
  // The application builds its menu anew when what it shows changes (a dictation that lands adds
  // its transcript), and the entries of the new menu have new ids: a click sent with an id read
  // just before is refused as one of no entry. The panel then shows the new menu, and the user
  // clicks the entry again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::optional<int> id;
    if (!impl_->layout(&text, id) || !id) return false;
    std::string dest;
    {
      std::lock_guard lock(impl_->mu);
      dest = impl_->item_name;
    }
    auto menu = impl_->property("Menu");
    if (!menu) return false;
    GError* error = nullptr;
    // Called directly because Impl's own call drops the error, which is needed here to tell a
    // refusal from a timeout.
    GVariant* r =
        g_dbus_connection_call_sync(impl_->bus, dest.c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), guint32(0)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (r) {
      g_variant_unref(r);
      return true;
    }
    // Refused by the menu (not lost on the way, which may have clicked it all the same).
    const bool refused = error && g_dbus_error_is_remote_error(error);
    if (error) g_error_free(error);
    // The deadline is looked at only after a refusal, so the click is sent at least once if the
    // entry is found.
    if (!refused || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Sends one of the menu protocol's calls to the item's menu; false when it is not answered.
bool menu_call(StatusNotifierHost::Impl& impl, const char* method, GVariant* params) {
  std::string dest;
  {
    std::lock_guard lock(impl.mu);
    dest = impl.item_name;
  }
  auto menu = impl.property("Menu");
  if (dest.empty() || !menu) {
    // The call would have taken over the floating params; on this path they are sunk and released
    // by hand.
    g_variant_unref(g_variant_ref_sink(params));
    return false;
  }
  // No reply type is asked for, since AboutToShow answers with a boolean and Event with nothing.
  GVariant* r = impl.call(dest, *menu, "com.canonical.dbusmenu", method, params, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// Entry 0 is the root, so the event concerns the whole menu; its data and timestamp are both 0.
// The result is floating, and menu_call disposes of it on both of its paths.
GVariant* root_event(const char* name) { return g_variant_new("(isvu)", 0, name, g_variant_new_int32(0), guint32(0)); }

}  // namespace

bool StatusNotifierHost::open_menu(const std::string& display) {
  // One menu at a time: holding has room for a single display connection.
  if (impl_->holding) return false;
  if (!menu_call(*impl_, "AboutToShow", g_variant_new("(i)", 0)) || !menu_call(*impl_, "Event", root_event("opened")))
    return false;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // The drawn menu: a window of its own the window manager leaves alone, which takes the keyboard
  // once it shows.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  const Window menu = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 120, 80, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(d, menu);
  XSync(d, False);
  int grabbed = GrabNotViewable;
  // The grab fails while the window is not yet viewable or another client holds the keyboard, so
  // it is tried up to 500 times, 10 ms apart, about 5 seconds in all.
  for (int i = 0; i < 500 && grabbed != GrabSuccess; ++i) {
    grabbed = XGrabKeyboard(d, menu, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed != GrabSuccess) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSync(d, False);
  if (grabbed != GrabSuccess) {
    XCloseDisplay(d);
    return false;
  }
  // The connection stays open because closing it would end the grab and destroy the menu window.
  impl_->holding = d;
  return true;
}

bool StatusNotifierHost::close_menu() {
  if (!impl_->holding) return false;
  // The keyboard is released and the release synced before the application hears "closed", so it
  // is free by then.
  XUngrabKeyboard(impl_->holding, CurrentTime);
  XSync(impl_->holding, False);
  XCloseDisplay(impl_->holding);
  // Cleared before the call, so the menu counts as closed even when the application does not
  // answer, and the destructor does not close it twice.
  impl_->holding = nullptr;
  return menu_call(*impl_, "Event", root_event("closed"));
}

}  // namespace velto::shell::testing
