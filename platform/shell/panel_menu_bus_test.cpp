// A panel's calls on the tray's menu as the session bus filter reads them: a showing begins with
// AboutToShow (alone or in a group) or the "opened" event and ends with the "closed" event of the
// last entry the panel had open; anything else on the bus changes nothing.
#include "platform/shell/panel_menu_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/own_popups.h"

namespace velto::shell {
namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/co_mervale_velto/Menu";

void deliver(const char* interface, const char* member, GVariant* body, const char* sender = ":1.40",
             bool method_call = true) {
  GDBusMessage* m = method_call ? g_dbus_message_new_method_call(nullptr, kMenuPath, interface, member)
                                : g_dbus_message_new_signal(kMenuPath, interface, member);
  g_dbus_message_set_sender(m, sender);
  if (body) g_dbus_message_set_body(m, body);
  note_panel_menu_call(m);
  g_object_unref(m);
}

GVariant* event(int32_t id, const char* name) {
  return g_variant_new("(isvu)", id, name, g_variant_new_int32(0), guint32(0));
}

GVariant* event_group(const std::vector<std::pair<int32_t, const char*>>& events) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(isvu)"));
  for (const auto& [id, name] : events)
    g_variant_builder_add(&b, "(isvu)", id, name, g_variant_new_int32(0), guint32(0));
  return g_variant_new("(a(isvu))", &b);
}

GVariant* ids(const std::vector<int32_t>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
  for (int32_t id : list) g_variant_builder_add(&b, "i", id);
  return g_variant_new("(ai)", &b);
}

// What the state says after one step: whether a showing is going on (newer than the latest
// close), and whether this step began a showing or ended one.
struct Reading {
  bool showing = false;
  bool began = false;
  bool ended = false;
  bool operator==(const Reading&) const = default;
};

Reading step(const OwnMenuState& before, const OwnMenuState& after) {
  return {after.panel_shown > after.panel_closed, after.panel_shown != before.panel_shown,
          after.panel_closed != before.panel_closed};
}

TEST(PanelMenuBus, APanelsShowingBeginsAndEndsAsItSays) {
  const char* menu = "com.canonical.dbusmenu";
  struct Case {
    const char* name;
    std::function<void()> deliver;
    Reading reading;
  } cases[] = {
      // libdbusmenu's panels: a group asking for the root, and nothing when the menu closes.
      {"AboutToShowGroup for the root", [&] { deliver(menu, "AboutToShowGroup", ids({0})); }, {true, true, false}},
      {"an empty group asks for nothing", [&] { deliver(menu, "AboutToShowGroup", ids({})); }, {true, false, false}},
      {"a click is no showing", [&] { deliver(menu, "Event", event(12, "clicked")); }, {true, false, false}},
      // Qt's and GNOME's panels: AboutToShow, "opened" and "closed" for each menu shown.
      {"AboutToShow", [&] { deliver(menu, "AboutToShow", g_variant_new("(i)", 0)); }, {true, true, false}},
      {"the root opened", [&] { deliver(menu, "Event", event(0, "opened")); }, {true, true, false}},
      {"a submenu opened", [&] { deliver(menu, "Event", event(31, "opened")); }, {true, true, false}},
      {"the submenu closed, the root is still open",
       [&] { deliver(menu, "Event", event(31, "closed")); },
       {true, false, false}},
      {"the root closed in a group",
       [&] {
         deliver(menu, "EventGroup", event_group({{5, "hovered"}, {0, "closed"}}));
       },
       {false, false, true}},
      // Calls that are not the menu protocol's, or not calls at all.
      {"another interface",
       [&] { deliver("org.kde.StatusNotifierItem", "AboutToShow", g_variant_new("(i)", 0)); },
       {false, false, false}},
      {"a signal of the menu",
       [&] { deliver(menu, "AboutToShow", g_variant_new("(i)", 0), ":1.40", false); },
       {false, false, false}},
      {"a call without its arguments", [&] { deliver(menu, "Event", nullptr); }, {false, false, false}},
      {"a call with the wrong arguments",
       [&] { deliver(menu, "Event", g_variant_new("(s)", "opened")); },
       {false, false, false}},
      // A panel that asks AboutToShow and says "closed" without "opened".
      {"another panel asks",
       [&] { deliver(menu, "AboutToShow", g_variant_new("(i)", 0), ":1.41"); },
       {true, true, false}},
      {"and says it closed", [&] { deliver(menu, "Event", event(0, "closed"), ":1.41"); }, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnMenuState before = own_menu_state();
    c.deliver();
    const Reading got = step(before, own_menu_state());
    EXPECT_EQ(got, c.reading) << "showing " << got.showing << ", began " << got.began << ", ended " << got.ended;
  }
}

}  // namespace
}  // namespace velto::shell
