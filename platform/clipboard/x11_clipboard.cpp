/*
 * Talks to the X server from one service thread, both as owner of the CLIPBOARD selection and as
 * reader of other programs' selections. Public methods wrap their work in call(), which queues a
 * task, wakes the thread through an eventfd and blocks for the result; change_count() alone reads
 * an atomic directly. The thread alternates between X events and tasks, and a task that needs an
 * answer from the server waits in wait_event(), which goes on serving other programs meanwhile.
 * Ownership, held formats and callbacks therefore need no lock, only the task queue does. Takes of
 * the clipboard carry a server timestamp, so that a stale one can be told apart and refused.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib defines Status as a macro; the project has a type of that name.
#undef Status

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clipboard/clipboard_service.h"
#include "platform/x11/x_display.h"
#include "utils/utf8.h"
#include "utils/thread_name.h"

namespace velto::platform::clipboard {

std::string unknown_error(const std::string& description) {
  return "Unknown error while interacting with the clipboard: " + description;
}

namespace {

using Clock = std::chrono::steady_clock;
// Applies to each single wait, not to a whole read. An owner that never answers costs read_text()
// one timeout for each of its three targets, 3 × 1500 ms = 4.5 s.
constexpr auto kConvertTimeout = std::chrono::milliseconds(1500);
// Targets that describe the selection rather than hold its content.
const std::set<std::string> kMetaTargets = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                            "INSERT_SELECTION", "INSERT_PROPERTY", "TEXT", "COMPOUND_TEXT"};
// Names a lazy text is offered under, and the order in which read_text() looks through the
// application's own formats, so UTF8_STRING wins when several are held.
const char* const kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};

// Once the constructor has started the thread, the display connection is used by that thread alone
// until the destructor has joined it. New methods that touch Xlib or the unlocked fields must go
// through call() too.
class X11Clipboard : public ClipboardService {
 public:
  // Takes over both the connection and the descriptor; the destructor closes them. The window and
  // the atoms must exist before the thread starts, because run() uses them at once.
  X11Clipboard(Display* dpy, int wake_fd) : dpy_(dpy), wake_fd_(wake_fd) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // Both server_time() and the chunked reads in convert() wait for PropertyNotify on this
    // window; without this mask they would only time out.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    multiple_ = atom("MULTIPLE");
    transfer_ = atom("VELTO_CLIPBOARD_TRANSFER");
    XFlush(dpy_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    // The flag is set by a task, so it changes on the service thread and needs no lock. The join
    // must come before the connection and the descriptor are closed, as the thread still polls
    // both.
    post([this] { stopping_ = true; });
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    close(wake_fd_);
  }

  Result<std::string> read_text() override {
    return call<Result<std::string>>([this]() -> Result<std::string> {
      if (owned_) {
        // The application's own content is answered from memory, without a selection request. For
        // a lazy text this goes through own_data() and so calls on_text_read as well.
        for (const char* name : kTextTargets)
          if (auto data = own_data(atom(name))) return *data;
        return not_available_error();
      }
      // A target the owner does not offer says nothing; any other failure is the one to report.
      Error last_error = not_available_error();
      for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        auto r = convert(atom(name), SIZE_MAX);
        if (r.ok()) return std::move(r.value());
        if (r.code() != ErrorCode::NotFound) last_error = std::move(r).take_error();
      }
      return last_error;
    });
  }

  Result<std::vector<ClipboardItem>> read_formats(size_t max_total_bytes) override {
    return call<Result<std::vector<ClipboardItem>>>([&]() -> Result<std::vector<ClipboardItem>> {
      std::vector<ClipboardItem> out;
      size_t total = 0;
      if (owned_) {
        for (const auto& item : items_)
          if (total + item.data.size() <= max_total_bytes) {
            total += item.data.size();
            out.push_back(item);
          }
        if (lazy_) out.push_back({"UTF8_STRING", lazy_->text});
        return out;
      }
      // An unowned clipboard gives a successful empty list here, whereas read_text() reports
      // NotFound for it.
      if (XGetSelectionOwner(dpy_, clipboard_) == None) return out;
      // The limit counts bytes as Xlib delivers them, one long for each atom: with 8-byte longs,
      // 65536 bytes are 8192 targets. A longer list makes the whole call fail.
      auto list = convert(targets_, 64 * 1024);
      if (!list.ok()) return std::move(list).take_error();
      const auto& raw = list.value();
      std::vector<Atom> atoms(raw.size() / sizeof(Atom));
      std::memcpy(atoms.data(), raw.data(), atoms.size() * sizeof(Atom));
      std::set<Atom> seen;
      for (Atom a : atoms) {
        // An owner may list a target twice; the set keeps it from being fetched and counted
        // against the limit again.
        if (a == None || !seen.insert(a).second) continue;
        std::string name = atom_name(a);
        if (name.empty() || kMetaTargets.count(name)) continue;
        // Each format gets what the earlier ones left. With a limit of 12, a 16-byte image is
        // skipped, an 11-byte HTML text is kept, and a 5-byte plain text then fails against the
        // remaining 1.
        auto data = convert(a, max_total_bytes - total);
        if (!data.ok()) continue;  // that one format is skipped; the rest are still saved
        total += data.value().size();
        out.push_back({name, std::move(data.value())});
      }
      return out;
    });
  }

  Status write_text(const std::string& text) override {
    std::vector<ClipboardItem> items;
    // The same bytes go out under four names, since programs differ in which text target they ask
    // for.
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING"})
      items.push_back({name, text});
    return write_formats(std::move(items));
  }

  Status hold_formats(std::vector<ClipboardItem> items, Holding holding) override {
    return call<Status>([&]() -> Status {
      // Must come before the new content is stored. A refused take then returns without replacing
      // anything, and a SelectionClear handled while waiting for the server time empties the old
      // content, not the new.
      if (Status taken = take_ownership(holding.at_stamp); !taken) return taken;
      items_ = std::move(items);
      lazy_.reset();
      // The previous callback is dropped without being called: the application's own overwrite is
      // not a loss.
      on_lost_ = std::move(holding.on_owner_lost);
      ++change_count_;
      return Status::success();
    });
  }

  Status clear() override {
    return call<Status>([&]() -> Status {
      // Setting the owner to None empties the clipboard whoever holds it, not just when this
      // application does.
      XSetSelectionOwner(dpy_, clipboard_, None, server_time());
      XSync(dpy_, False);
      // Only giving up content of the application's own counts as a change; clearing another
      // program's clipboard leaves the count alone.
      if (owned_) ++change_count_;
      owned_ = false;
      items_.clear();
      lazy_.reset();
      on_lost_ = nullptr;
      return Status::success();
    });
  }

  Result<uint64_t> publish_lazy_text(LazyText lazy) override {
    return call<Result<uint64_t>>([&]() -> Result<uint64_t> {
      if (Status taken = take_ownership(lazy.at_stamp); !taken) return std::move(taken).take_error();
      items_.clear();
      // The markers have to be copied out before `lazy` is moved from below.
      for (const auto& marker : lazy.marker_formats) items_.push_back({marker, ""});
      lazy_ = std::move(lazy);
      // A lazy text brings its own on_owner_lost inside lazy_, so the callback of earlier written
      // formats must not stay behind.
      on_lost_ = nullptr;
      return ++change_count_;
    });
  }

  Result<uint64_t> now_stamp() override {
    return call<Result<uint64_t>>([&]() -> Result<uint64_t> {
      const Time time = server_time();
      // CurrentTime is 0, which as a Holding::at_stamp means "take it now". Returned as a stamp it
      // would lose the check for takes in between, so it becomes an error.
      if (time == CurrentTime) return make_error(ErrorCode::TimedOut, unknown_error("the display gave no time"));
      return static_cast<uint64_t>(time);
    });
  }

  uint64_t owner_stamp() override {
    return call<uint64_t>([&]() -> uint64_t { return owned_ ? static_cast<uint64_t>(owned_since_) : 0; });
  }

  Status hand_over_to_manager(std::chrono::milliseconds limit) override {
    return call<Status>([&]() -> Status {
      if (!owned_) return make_error(ErrorCode::NotFound, "nothing of Velto's is on the clipboard");
      const Atom manager = atom("CLIPBOARD_MANAGER");
      if (XGetSelectionOwner(dpy_, manager) == None) return make_error(ErrorCode::NotFound, "no clipboard manager runs");
      // The formats to save, named in the property the manager reads from the request.
      std::vector<Atom> targets = held_targets();
      // Relies on held_targets() putting exactly these two first; a change of order there must be
      // matched here.
      targets.erase(targets.begin(), targets.begin() + 2);  // TARGETS and TIMESTAMP describe, they hold nothing
      const Atom property = atom("VELTO_SAVE_TARGETS");
      XChangeProperty(dpy_, win_, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
      // The one property carries the list of formats to the manager and comes back in its reply,
      // where None in its place means refusal.
      XConvertSelection(dpy_, manager, atom("SAVE_TARGETS"), property, win_, server_time());
      XEvent ev;
      // The manager asks for each format meanwhile; the wait serves it.
      const bool answered = wait_event(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == manager;
          },
          ev, Clock::now() + limit);
      // Removed after a timeout as well, so that the list does not stay on the window.
      XDeleteProperty(dpy_, win_, property);
      XFlush(dpy_);
      if (!answered)
        return make_error(ErrorCode::TimedOut,
                          fmt::format("the clipboard manager did not answer within {} ms", limit.count()));
      // `ev` holds the manager's reply only because wait_event() returned true; after a timeout it
      // may hold some unrelated event or none.
      if (ev.xselection.property == None) return make_error("the clipboard manager did not take the clipboard");
      return Status::success();
    });
  }

  uint64_t change_count() override { return change_count_.load(); }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  Atom atom(const std::string& name) { return atom(name.c_str()); }
  std::string atom_name(Atom a) {
    char* n = XGetAtomName(dpy_, a);
    if (!n) return {};
    std::string s(n);
    XFree(n);
    return s;
  }

  // ---- the service thread ----

  void post(std::function<void()> task) {
    {
      // The task is queued before the descriptor is written, so the thread finds it when it wakes.
      // The lock is released before that write.
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  template <class R>
  R call(std::function<R()> fn) {
    // A callback such as on_text_read may call back into the service. Queueing would then block
    // the thread on a task that only it can run, so the function runs directly.
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::promise<R> done;
    auto fut = done.get_future();
    // Capturing by reference is sound because the caller stays in fut.get() until the task has set
    // the value.
    post([&] { done.set_value(fn()); });
    return fut.get();
  }

  void run() {
    set_current_thread_name("velto-clipboard");
    while (!stopping_) {
      // Events go first so that a SelectionClear that has already arrived is applied before a task
      // looks at owned_ or calls back into the content.
      drain_events();
      run_tasks();
      if (stopping_) break;
      wait_readable(std::chrono::milliseconds(-1));
    }
  }

  void run_tasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      // Swapping the queue out lets the tasks run without mu_, so other threads can post
      // meanwhile; what they post goes into the next batch.
      batch.swap(tasks_);
    }
    for (auto& t : batch) t();
  }

  void drain_events() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
  }

  // Waits until X events or tasks may be ready; a negative timeout waits without limit.
  void wait_readable(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    poll(fds, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (fds[1].revents & POLLIN) {
      // One read resets the eventfd counter to zero, however many posts added to it. That is
      // enough because run_tasks() takes the whole queue.
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
    }
  }

  // Next event matching `want` before the deadline; other events are handled meanwhile.
  template <class Pred>
  bool wait_event(Pred want, XEvent& out, Clock::time_point deadline) {
    // Handles X events but no queued tasks, so one task never starts inside another; tasks posted
    // meanwhile wait. `out` is overwritten by each event and is meaningful only when the result is
    // true.
    for (;;) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &out);
        if (want(out)) return true;
        handle(out);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left is cut to whole milliseconds, so a remainder such as 0.6 ms counts as
      // expired. Events already pending have been looked at by then.
      if (left.count() <= 0) return false;
      pollfd fd = {ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  // A server timestamp for taking ownership (CurrentTime races with other owners).
  Time server_time() {
    unsigned char dummy = 0;
    // Appending zero bytes leaves the property's content alone, yet the server still sends a
    // PropertyNotify carrying its current time, which is the value wanted here.
    XChangeProperty(dpy_, win_, transfer_, XA_STRING, 8, PropModeAppend, &dummy, 0);
    XEvent ev;
    bool got = wait_event(
        [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == transfer_; },
        ev, Clock::now() + kConvertTimeout);
    return got ? ev.xproperty.time : CurrentTime;
  }

  // X times are 32-bit milliseconds that wrap: `a` is earlier than `b` when the step from b back
  // to a is shorter than half the range.
  static bool earlier(Time a, Time b) {
    // Subtracting in 32 bits handles the wrap: for a = 0xFFFFFFF0 and b = 0x10 the difference is
    // 0xFFFFFFE0, which is -32 as a signed number, so a is earlier although it is the larger
    // number.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) < 0;
  }

  // Takes the clipboard at `stamp` (0: now). The server ignores a take at a time before the
  // clipboard's last change, so a program that took it since keeps it; so does this
  // application's own later take, which the server would keep too.
  Status take_ownership(uint64_t stamp) {
    const Time time = stamp ? static_cast<Time>(stamp) : server_time();
    // The owner query below cannot detect this case: the server ignores the older take, but the
    // owner is still win_, so it would look like success.
    if (stamp && owned_ && earlier(time, owned_since_)) return held_by_other_error();
    XSetSelectionOwner(dpy_, clipboard_, win_, time);
    // XSetSelectionOwner reports nothing about a refused take, so the only way to learn the
    // outcome is to ask who owns the selection now.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) return held_by_other_error();
    owned_ = true;
    owned_since_ = time;
    return Status::success();
  }

  // TARGETS and TIMESTAMP first, then every format held.
  std::vector<Atom> held_targets() {
    std::vector<Atom> list = {targets_, timestamp_};
    if (lazy_)
      for (const char* t : kTextTargets) list.push_back(atom(t));
    for (const auto& item : items_) list.push_back(atom(item.format));
    return list;
  }

  std::optional<std::string> own_data(Atom target) {
    std::string name = atom_name(target);
    if (lazy_) {
      for (const char* t : kTextTargets)
        if (name == t) {
          if (lazy_->on_text_read) lazy_->on_text_read();
          return lazy_->text;
        }
    }
    // A marker format is found here with empty data, which is a valid answer; nullopt is kept for
    // formats that are not held.
    for (const auto& item : items_)
      if (item.format == name) return item.data;
    return std::nullopt;
  }

  // Reads the whole property, deleting it; INCR transfers are followed to the end.
  Result<std::string> convert(Atom target, size_t cap) {
    // Clears what an earlier conversion may have left, so that the data read below belongs to this
    // request.
    XDeleteProperty(dpy_, win_, transfer_);
    XConvertSelection(dpy_, clipboard_, target, transfer_, win_, CurrentTime);
    XEvent ev;
    auto deadline = Clock::now() + kConvertTimeout;
    bool got = wait_event(
        [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win_; }, ev, deadline);
    if (!got) return held_by_other_error();
    if (ev.xselection.property == None) return not_available_error();
    Atom type = None;
    std::string data;
    if (!read_property(data, type, cap)) return conversion_error();
    if (type != incr_) {
      if (target == XA_STRING) return latin1_to_utf8(data);
      return data;
    }
    // An INCR property only announces a transfer. Reading it also deleted it, which tells the
    // sender to begin, and its content is not part of the data.
    data.clear();
    for (;;) {
      // Each chunk has a fresh timeout, so a long transfer may go on as long as the sender keeps
      // up. The state test matters because deleting a chunk raises a PropertyNotify on the same
      // property too.
      bool more = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == transfer_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          ev, Clock::now() + kConvertTimeout);
      if (!more) return held_by_other_error();
      std::string chunk;
      Atom chunk_type;
      // The chunk may use what is left of the cap: with a cap of 100 and 70 bytes read, 30. Taking
      // the minimum keeps the unsigned subtraction from wrapping.
      if (!read_property(chunk, chunk_type, cap - std::min(cap, data.size()))) {
        // Let the sender finish into nothing: too large for the cap.
        return conversion_error();
      }
      // A zero-length chunk is how the sender marks the end of an INCR transfer.
      if (chunk.empty()) break;
      data += chunk;
    }
    return data;
  }

  bool read_property(std::string& out, Atom& type, size_t cap) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    // Lengths are asked for in 4-byte units, rounded up past the cap. A cap of 12 asks for 4
    // units, 16 bytes, so 14 bytes arrive complete and are turned down by the size check at the
    // end. The upper bound keeps SIZE_MAX within range.
    long units = static_cast<long>(std::min<size_t>(cap / 4 + 1, 0x1FFFFFFF));
    int rc = XGetWindowProperty(dpy_, win_, transfer_, 0, units, True, AnyPropertyType, &type, &format, &count, &after,
                                &bytes);
    if (rc != Success) return false;
    bool fits = after == 0;
    if (fits && bytes) {
      if (format == 32) {
        // Xlib hands 32-bit items as longs; Atom has the same width.
        out.append(reinterpret_cast<const char*>(bytes), count * sizeof(long));
      } else {
        out.append(reinterpret_cast<const char*>(bytes), count * static_cast<size_t>(format / 8));
      }
    }
    if (bytes) XFree(bytes);
    // The server deletes a property on reading only when nothing of it remains, so one that was
    // cut short has to be deleted here.
    if (!fits) XDeleteProperty(dpy_, win_, transfer_);
    return fits && out.size() <= cap;
  }

  // ISO 8859-1 bytes are the first 256 code points.
  static std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    // Byte 0xE9, for example, is code point U+00E9 and becomes the two bytes C3 A9.
    for (unsigned char c : s) append_utf8(out, c);
    return out;
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      // The server also sends a SelectionClear for the application's own clear(). With owned_
      // already false it is ignored, so it neither counts twice nor reports a loss.
      if (owned_) {
        owned_ = false;
        items_.clear();
        // Ownership and count change before the callbacks run, so a callback that asks for
        // owner_stamp() or change_count() already sees the loss.
        ++change_count_;
        if (lazy_ && lazy_->on_owner_lost) lazy_->on_owner_lost();
        lazy_.reset();
        if (auto lost = std::move(on_lost_)) lost();
        on_lost_ = nullptr;
      }
      return;
    }
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Older requestors name no property; the convention is then to use the target atom as the
    // property.
    Atom property = req.property == None ? req.target : req.property;
    // None tells the requestor that the conversion was refused. The reply goes out in either case,
    // so that it need not wait for its own timeout.
    reply.property = None;
    if (owned_ && req.selection == clipboard_) {
      if (req.target == multiple_) {
        if (req.property != None && serve_multiple(req.requestor, req.property)) reply.property = req.property;
      } else if (put_target(req.requestor, req.target, property)) {
        reply.property = property;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  // Writes what `target` holds into `property` of `requestor`; false when it holds nothing.
  bool put_target(Window requestor, Atom target, Atom property) {
    if (target == targets_) {
      std::vector<Atom> list = held_targets();
      // MULTIPLE is added here and not in held_targets(), which also supplies the list of formats
      // for the clipboard manager.
      list.push_back(multiple_);
      XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      // Xlib expects format 32 data as an array of longs, whatever their width, so the time is
      // widened first.
      long t = static_cast<long>(owned_since_);
      XChangeProperty(dpy_, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                      1);
      return true;
    }
    auto data = own_data(target);
    if (!data) return false;
    // Request sizes are in 4-byte units, and the extended size is 0 when the server lacks big
    // requests. A limit of 65535 units gives 65535 × 4 - 1024 = 261116 bytes, the 1024 leaving
    // room for the request itself. Larger data is refused.
    size_t max_bytes = static_cast<size_t>(XExtendedMaxRequestSize(dpy_) ? XExtendedMaxRequestSize(dpy_)
                                                                         : XMaxRequestSize(dpy_)) * 4 - 1024;
    if (data->size() > max_bytes) return false;
    // TEXT lets the owner choose the encoding, so the reply has to name the actual type instead of
    // repeating the target.
    Atom type = target == atom("TEXT") ? utf8_ : target;
    XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return true;
  }

  // A MULTIPLE request (clipboard managers save a clipboard with one): its property lists pairs of
  // a target and the property to put it in; a target that cannot be given is set to None there.
  bool serve_multiple(Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(dpy_, requestor, property, 0, 0x10000, False, AnyPropertyType, &type, &format, &count,
                           &after, &bytes) != Success)
      return false;
    std::vector<Atom> pairs;
    if (bytes && format == 32) pairs.assign(reinterpret_cast<Atom*>(bytes), reinterpret_cast<Atom*>(bytes) + count);
    if (bytes) XFree(bytes);
    if (pairs.size() < 2) return false;
    // With only text/html held, the list {text/html, P1, image/png, P2} becomes {text/html, P1,
    // None, P2}. An odd atom at the end has no partner and is left as it is.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
      if (pairs[i + 1] == None || !put_target(requestor, pairs[i], pairs[i + 1])) pairs[i] = None;
    // The list is written back before serve() sends its reply, as the requestor reads it then to
    // see which targets failed.
    XChangeProperty(dpy_, requestor, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
  }

  Display* dpy_;
  int wake_fd_;
  Window win_;
  Atom clipboard_, targets_, timestamp_, incr_, utf8_, multiple_, transfer_;
  std::thread thread_;

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_

  // Owned by the service thread.
  bool stopping_ = false;
  bool owned_ = false;
  // Meaningful only while owned_ is true; a loss does not reset it, so check owned_ first, as
  // owner_stamp() does.
  Time owned_since_ = CurrentTime;
  std::vector<ClipboardItem> items_;
  // While this is set, items_ holds just the marker formats of the lazy text.
  std::optional<LazyText> lazy_;
  std::function<void()> on_lost_;  // the written formats' Holding::on_owner_lost
  // Atomic because change_count() reads it on the caller's thread, while the service thread alone
  // increments it.
  std::atomic<uint64_t> change_count_{0};
};

}  // namespace

Result<std::shared_ptr<ClipboardService>> open_x11_clipboard(const std::string& display_name) {
  Display* dpy = x11::open_display(display_name);
  if (!dpy) return not_supported_error();
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    // Until an X11Clipboard exists, nothing else closes the connection, so this early return has
    // to.
    XCloseDisplay(dpy);
    return make_error(unknown_error("cannot create the wake-up descriptor"));
  }
  return std::shared_ptr<ClipboardService>(std::make_shared<X11Clipboard>(dpy, fd));
}

}  // namespace velto::platform::clipboard
