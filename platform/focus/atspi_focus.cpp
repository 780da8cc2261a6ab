// The focused accessible element over the AT-SPI 2 D-Bus protocol, spoken with GDBus on a
// private connection per query.
//
// libatspi is not used for the queries: it keeps one process-wide connection bound to a GLib
// main context, which GTK's own accessibility bridge in this process shares and runs on the GTK
// thread, while the focus check runs on another thread. A connection of our own, with a time
// limit on every step, cannot wait on the GTK thread or be disturbed by it. The protocol's
// names and numbers come from libatspi's constants header.

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>

#include <atspi/atspi-constants.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "platform/focus/focus_source.h"

namespace velto::platform::focus {
namespace {

constexpr const char* kTarget = "nodra_app_lib::focus";
using SteadyClock = std::chrono::steady_clock;

// Bits of an AT-SPI state set: two 32-bit words, state N at bit N.
constexpr bool has_state(uint32_t w0, uint32_t w1, int state) {
  return state < 32 ? (w0 >> state) & 1u : (w1 >> (state - 32)) & 1u;
}

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
void unref_variant(GVariant* v) { g_variant_unref(v); }
void free_error(GError* e) { g_error_free(e); }
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, unref_variant>>;
using ErrorPtr = std::unique_ptr<GError, GFree<GError, free_error>>;

struct ObjectRef {
  std::string bus;
  std::string path;
};

// A D-Bus connection of our own, closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(GDBusConnection* c) : c_(c) {}
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Connection() {
    if (!c_) return;
    g_dbus_connection_close(c_, nullptr, nullptr, nullptr);
    g_object_unref(c_);
  }
  GDBusConnection* get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  GDBusConnection* c_ = nullptr;
};

// Runs what is pending on a main context, without waiting.
void drain(GMainContext* ctx) {
  while (g_main_context_iteration(ctx, FALSE)) {
  }
}

// One query: a deadline, and the focus source's main context for the asynchronous connects
// (pushed as this thread's default for the query's life, so no callback lands on another
// thread's loop). A connection keeps the context it was made under until its last reference goes,
// which its own closing hands to that context: one context serves every query, and each query
// first runs what the one before left pending, so closed connections are freed instead of piling
// up with a context (and a wake-up descriptor) each.
class Query {
 public:
  Query(GMainContext* ctx, std::chrono::milliseconds limit) : deadline_(SteadyClock::now() + limit), ctx_(ctx) {
    g_main_context_push_thread_default(ctx_);
    drain(ctx_);
  }
  ~Query() { g_main_context_pop_thread_default(ctx_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Milliseconds left, at least 1; 0 once the deadline has passed.
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  }

  Result<Connection> connect(const std::string& address) {
    struct Pending {
      bool done = false;
      GDBusConnection* conn = nullptr;
      GError* error = nullptr;
    } pending;
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->conn = g_dbus_connection_new_for_address_finish(res, &p->error);
          p->done = true;
        },
        &pending);
    // A timer on the query's context wakes the loop at the deadline; then the connect is
    // cancelled, and its callback (which always comes) is awaited before `pending` goes away.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max(left_ms(), 1)));
    g_source_set_callback(
        timer, [](gpointer c) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, ctx_);
    while (!pending.done) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    if (!pending.conn) {
      ErrorPtr e(pending.error);
      return make_error(e ? e->message : "no connection");
    }
    return Connection(pending.conn);
  }

  Result<VariantPtr> call(const Connection& c, const ObjectRef& obj, const char* iface, const char* method,
                          GVariant* params, const char* reply_type) {
    const int left = left_ms();
    if (left == 0) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return make_error("out of time");
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c.get(), obj.bus.c_str(), obj.path.c_str(), iface, method, params,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, left,
                                                  nullptr, &error);
    if (!reply) {
      ErrorPtr e(error);
      return make_error(std::string(method) + ": " + (e ? e->message : "no reply"));
    }
    return VariantPtr(reply);
  }

 private:
  SteadyClock::time_point deadline_;
  GMainContext* ctx_;
};

// The session bus's address, without starting one: D-Bus's own variable, else the per-user
// socket of the runtime folder.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

Result<std::string> a11y_bus_address(Query& q) {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) return std::string(a);
  auto session_address = session_bus_address();
  if (!session_address) return make_error("no session bus");
  auto session = q.connect(*session_address);
  if (!session.ok()) return make_error("session bus: " + session.error());
  // Asking may start the accessibility bus: that is what the session's launcher is for.
  GError* error = nullptr;
  const int left = q.left_ms();
  if (left == 0) return make_error("out of time");
  GVariant* reply = g_dbus_connection_call_sync(session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                left, nullptr, &error);
  if (!reply) {
    ErrorPtr e(error);
    return make_error(std::string("org.a11y.Bus: ") + (e ? e->message : "no reply"));
  }
  VariantPtr v(reply);
  const gchar* address = nullptr;
  g_variant_get(v.get(), "(&s)", &address);
  if (!address || !*address) return make_error("org.a11y.Bus gave no address");
  return std::string(address);
}

std::vector<ObjectRef> object_list(GVariant* reply) {
  std::vector<ObjectRef> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) out.push_back({bus, path});
  g_variant_iter_free(iter);
  return out;
}

class AtspiFocus final : public AccessibilityFocus {
 public:
  explicit AtspiFocus(AtspiOptions options) : options_(options), ctx_(g_main_context_new()) {}
  ~AtspiFocus() override {
    g_main_context_push_thread_default(ctx_);
    drain(ctx_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  AtspiFocus(const AtspiFocus&) = delete;
  AtspiFocus& operator=(const AtspiFocus&) = delete;

  std::optional<FocusedElement> focused_element(std::optional<int32_t> pid) override {
    std::lock_guard lock(mu_);
    Query q(ctx_, options_.limit);
    auto address = a11y_bus_address(q);
    if (!address.ok()) {
      log::debug(kTarget, "No accessibility bus: {}", address.error());
      return std::nullopt;
    }
    auto bus = q.connect(*address);
    if (!bus.ok()) {
      log::debug(kTarget, "Accessibility bus unreachable: {}", bus.error());
      return std::nullopt;
    }
    auto apps = q.call(*bus, {ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT}, ATSPI_DBUS_INTERFACE_ACCESSIBLE,
                       "GetChildren", nullptr, "(a(so))");
    if (!apps.ok()) {
      log::debug(kTarget, "Accessibility registry: {}", apps.error());
      return std::nullopt;
    }
    for (const ObjectRef& app : object_list(apps->get())) {
      if (pid && process_of(q, *bus, app.bus) != pid) continue;
      auto found = focused_in(q, *bus, app);
      if (!found) continue;
      return describe(q, *bus, *found);
    }
    return std::nullopt;
  }

 private:
  std::optional<int32_t> process_of(Query& q, const Connection& bus, const std::string& name) {
    auto r = q.call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!r.ok()) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(r->get(), "(u)", &pid);
    return static_cast<int32_t>(pid);
  }

  // The first object under the application's root whose state holds "focused": one Collection
  // query where the toolkit offers it, else a bounded walk of the showing objects.
  std::optional<ObjectRef> focused_in(Query& q, const Connection& bus, const ObjectRef& root) {
    if (!options_.collection_query) {
      int budget = kWalkBudget;
      return walk(q, bus, root, 0, budget);
    }
    GVariantBuilder states, attributes, roles, interfaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    GVariant* params = g_variant_new("((aiia{ss}iaiiasib)uib)", &states, ATSPI_Collection_MATCH_ALL, &attributes,
                                     ATSPI_Collection_MATCH_ALL, &roles, ATSPI_Collection_MATCH_ALL, &interfaces,
                                     ATSPI_Collection_MATCH_ALL, FALSE, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE);
    auto matches = q.call(bus, root, ATSPI_DBUS_INTERFACE_COLLECTION, "GetMatches", params, "(a(so))");
    if (matches.ok()) {
      for (auto& m : object_list(matches->get()))
        if (m.path != ATSPI_DBUS_PATH_NULL) return m;
      return std::nullopt;
    }
    log::debug(kTarget, "No collection query in {} ({}); walking its objects", root.bus, matches.error());
    int budget = kWalkBudget;
    return walk(q, bus, root, 0, budget);
  }

  static constexpr int kWalkBudget = 4000;
  static constexpr int kWalkDepth = 64;

  std::optional<ObjectRef> walk(Query& q, const Connection& bus, const ObjectRef& obj, int depth, int& budget) {
    if (depth > kWalkDepth || --budget < 0 || q.left_ms() == 0) return std::nullopt;
    auto state = state_of(q, bus, obj);
    if (!state) return std::nullopt;
    if (has_state(state->first, state->second, ATSPI_STATE_FOCUSED)) return obj;
    // Below an object that is not on screen nothing can hold the focus (the application root
    // itself carries no states).
    if (depth > 0 && !has_state(state->first, state->second, ATSPI_STATE_SHOWING)) return std::nullopt;
    auto children = q.call(bus, obj, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
    if (!children.ok()) return std::nullopt;
    for (const ObjectRef& child : object_list(children->get())) {
      if (auto found = walk(q, bus, child, depth + 1, budget)) return found;
      if (budget < 0) break;
    }
    return std::nullopt;
  }

  std::optional<std::pair<uint32_t, uint32_t>> state_of(Query& q, const Connection& bus, const ObjectRef& obj) {
    auto r = q.call(bus, obj, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
    if (!r.ok()) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(r->get(), "(au)", &iter);
    uint32_t words[2] = {0, 0};
    guint32 w = 0;
    for (int i = 0; g_variant_iter_next(iter, "u", &w); ++i)
      if (i < 2) words[i] = w;
    g_variant_iter_free(iter);
    return std::make_pair(words[0], words[1]);
  }

  std::optional<FocusedElement> describe(Query& q, const Connection& bus, const ObjectRef& obj) {
    auto role = q.call(bus, obj, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRoleName", nullptr, "(s)");
    auto state = state_of(q, bus, obj);
    if (!role.ok() || !state) {
      log::debug(kTarget, "The focused object cannot be read: {}", role.ok() ? "no state" : role.error());
      return std::nullopt;
    }
    const gchar* name = nullptr;
    g_variant_get(role->get(), "(&s)", &name);
    FocusedElement e;
    e.role = name ? name : "";
    e.editable = has_state(state->first, state->second, ATSPI_STATE_EDITABLE);
    return e;
  }

  const AtspiOptions options_;
  std::mutex mu_;  // one query at a time, so a slow desktop never gets a pile of them
  GMainContext* ctx_;  // used under mu_
};

}  // namespace

std::unique_ptr<AccessibilityFocus> open_atspi_focus(AtspiOptions options) {
  return std::make_unique<AtspiFocus>(options);
}

}  // namespace velto::platform::focus
