// Another program on the clipboard, for tests, in a process of its own, reporting on standard
// output, a line at a time:
//
//   velto_clipboard_helper DISPLAY own FORMAT DATA [FORMAT DATA ...]
//     takes the CLIPBOARD selection with these formats ("owned"), serves them, and ends as a
//     program the user copied from does when another takes the clipboard ("lost").
//   velto_clipboard_helper DISPLAY manager
//     a clipboard manager: holds CLIPBOARD_MANAGER ("ready"); asked to SAVE_TARGETS, it fetches
//     the formats the request names (else every format the clipboard offers) with one MULTIPLE
//     request, as desktop managers do ("saved FORMAT DATA" each), takes the clipboard with them
//     and answers ("holding"); it serves them until another program takes the clipboard ("lost")
//     and ends when its standard input does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window win = 0;
Atom clipboard, targets, timestamp, multiple, manager, save_targets, atom_pair;
std::vector<std::pair<std::string, std::string>> held;  // format, data
bool holding = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Atom atom(const std::string& name) { return XInternAtom(dpy, name.c_str(), False); }
std::string name_of(Atom a) {
  char* n = XGetAtomName(dpy, a);
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

bool take_clipboard() {
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  holding = XGetSelectionOwner(dpy, clipboard) == win;
  return holding;
}

bool put(Window requestor, Atom target, Atom property) {
  if (target == targets) {
    std::vector<Atom> list = {targets, timestamp};
    for (const auto& [format, data] : held) list.push_back(atom(format));
    XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
    return true;
  }
  for (const auto& [format, data] : held)
    if (atom(format) == target) {
      XChangeProperty(dpy, requestor, property, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return true;
    }
  return false;
}

void answer(const XSelectionRequestEvent& req, Atom property) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = property;
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

// The property's 32-bit items (atoms).
std::vector<Atom> read_atoms(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(dpy, w, property, 0, 0x10000, False, AnyPropertyType, &type, &format, &count, &after, &bytes) ==
          Success &&
      bytes && format == 32)
    out.assign(reinterpret_cast<Atom*>(bytes), reinterpret_cast<Atom*>(bytes) + count);
  if (bytes) XFree(bytes);
  return out;
}

std::string read_bytes(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, property, 0, 0x1000000, True, AnyPropertyType, &type, &format, &count, &after,
                         &bytes) == Success &&
      bytes && format == 8)
    out.assign(reinterpret_cast<char*>(bytes), count);
  if (bytes) XFree(bytes);
  return out;
}

// Converts CLIPBOARD to `target` into `property` of this window; false when refused.
bool convert(Atom target, Atom property) {
  XConvertSelection(dpy, clipboard, target, property, win, CurrentTime);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionNotify && ev.xselection.requestor == win) return ev.xselection.property != None;
  }
}

void save(const XSelectionRequestEvent& req) {
  std::vector<Atom> wanted = read_atoms(req.requestor, req.property);
  if (wanted.empty()) {
    const Atom list = atom("VELTO_HELPER_TARGETS");
    if (convert(targets, list)) wanted = read_atoms(win, list);
  }
  std::vector<Atom> pairs;
  for (Atom t : wanted) {
    const std::string name = name_of(t);
    if (name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS") continue;
    pairs.push_back(t);
    pairs.push_back(atom("VELTO_HELPER_" + std::to_string(pairs.size() / 2)));
  }
  const Atom multi = atom("VELTO_HELPER_MULTIPLE");
  XChangeProperty(dpy, win, multi, atom_pair, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                  static_cast<int>(pairs.size()));
  std::vector<std::pair<std::string, std::string>> saved;
  if (!pairs.empty() && convert(multiple, multi)) {
    const std::vector<Atom> answered = read_atoms(win, multi);
    for (size_t i = 0; i + 1 < answered.size(); i += 2) {
      if (answered[i] == None) continue;
      saved.emplace_back(name_of(answered[i]), read_bytes(win, answered[i + 1]));
    }
  }
  for (const auto& [format, data] : saved) say("saved " + format + " " + data);
  held = saved;
  const bool took = !saved.empty() && take_clipboard();
  if (took) say("holding");
  answer(req, took ? req.property : None);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  dpy = XOpenDisplay(argv[1]);
  if (!dpy) return 1;
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  clipboard = atom("CLIPBOARD");
  targets = atom("TARGETS");
  timestamp = atom("TIMESTAMP");
  multiple = atom("MULTIPLE");
  manager = atom("CLIPBOARD_MANAGER");
  save_targets = atom("SAVE_TARGETS");
  atom_pair = atom("ATOM_PAIR");
  const std::string mode = argv[2];
  const bool is_manager = mode == "manager";
  if (is_manager) {
    XSetSelectionOwner(dpy, manager, win, CurrentTime);
    if (XGetSelectionOwner(dpy, manager) != win) return 1;
    say("ready");
  } else if (mode == "own") {
    for (int i = 3; i + 1 < argc; i += 2) held.emplace_back(argv[i], argv[i + 1]);
    if (!take_clipboard()) return 1;
    say("owned");
  } else {
    return 2;
  }
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
        holding = false;
        say("lost");
        if (!is_manager) return 0;
      } else if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        if (is_manager && req.selection == manager && req.target == save_targets) {
          save(req);
        } else {
          const Atom property = req.property == None ? req.target : req.property;
          answer(req, holding && req.selection == clipboard && put(req.requestor, req.target, property) ? property : None);
        }
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, is_manager ? 2 : 1, -1);
    if (is_manager && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}
