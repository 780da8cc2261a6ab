/*
 * Spots a panel's menu calls on a bus connection and reduces them to notes of who called and what
 * happened. watch_panel_menus puts filter on the connection, filter hands incoming messages to
 * note_panel_menu_call, and that sorts them by member name, checking the body's type before it
 * unpacks anything.
 */
#include "platform/shell/panel_menu_bus.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/shell/own_popups.h"

namespace velto::shell {
namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Runs on the connection's worker thread for every message; the message goes on unchanged.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming) note_panel_menu_call(message);
  // Hands GDBus back the reference it gave; returning null would drop the message before the
  // menu's server saw it.
  return message;
}

}  // namespace

void note_panel_menu_call(GDBusMessage* message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  if (g_strcmp0(g_dbus_message_get_interface(message), kMenuInterface) != 0) return;
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (!member || !body) return;
  const char* sender_name = g_dbus_message_get_sender(message);
  // A message can come without a sender, and a std::string must not be built from null.
  const std::string sender = sender_name ? sender_name : "";
  if (std::strcmp(member, "AboutToShow") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
    note_panel_menu_about_to_show(sender);
  } else if (std::strcmp(member, "AboutToShowGroup") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(ai)"))) {
    GVariant* ids = g_variant_get_child_value(body, 0);
    if (g_variant_n_children(ids) > 0) note_panel_menu_about_to_show(sender);
    g_variant_unref(ids);
  } else if (std::strcmp(member, "Event") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
    gint32 id = 0;
    const gchar* name = nullptr;
    // `&s` lends a pointer into the body, so name is not freed and is good only while the body
    // lives; the nulls skip the last two fields.
    g_variant_get(body, "(i&s@vu)", &id, &name, nullptr, nullptr);
    note_panel_menu_event(sender, id, name);
  } else if (std::strcmp(member, "EventGroup") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    gint32 id = 0;
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "(i&s@vu)", &id, &name, nullptr, nullptr))
      note_panel_menu_event(sender, id, name);
    g_variant_unref(events);
  }
}

void watch_panel_menus(GDBusConnection* bus) {
  if (!bus) return;
  static std::mutex mu;
  static std::set<GDBusConnection*> watched;
  std::lock_guard lock(mu);
  // A second filter on the same connection would report each call twice.
  if (!watched.insert(bus).second) return;
  g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);
}

}  // namespace velto::shell
