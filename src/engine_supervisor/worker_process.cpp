/*
 * Launches the engine worker as a child process and talks to it over three pipes, each served by a
 * thread of its own. spawn() returns a worker only after a successful hello exchange; from then on
 * send_frame() queues a request and await_response() waits for the answer, the worker's death or
 * the timeout. What the worker prints on standard error goes to the application's log and into a
 * short tail that crash reports quote. The process id and wait status are guarded by child_mu, and
 * the worker's process group is signalled before the worker is reaped. shutdown() first ends the
 * worker's input and kills it only if it does not leave in time.
 */
#include "engine_supervisor/worker_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine_supervisor/frames.h"
#include "utils/utf8.h"
#include "logging/log.h"
#include "utils/thread_name.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velto::engine_supervisor {
namespace {

// Log target for the worker's lines. Its enabled level also decides how much the worker logs in
// the first place, through current_max_level_name().
constexpr std::string_view kForwardTarget = "transcribe_worker";

// Turns "1.500000000" into "1.5" and "2.000" into "2". Text without a point is returned untouched,
// so "100" keeps its zeros; the point also stops the loop before the string runs empty.
std::string trim_zeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Null for a signal not listed, in which case wait_status_text() prints just the number.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

// The engine's threads meet at a barrier after every graph node, and libgomp lets a waiting
// thread spin some 300,000 rounds before it sleeps. On a machine busy with other work those
// spinning threads hold the cores that the late ones need, and a run on all cores then takes
// many times as long as on one. A short spin (libgomp's own choice when it sees more threads
// than cores) still covers the waits of an idle machine. libgomp reads this once, when the
// worker starts; a wait policy the user set stays as it is.
constexpr const char* kWorkerOmpSpin = "GOMP_SPINCOUNT=1000";

// The "=" is part of the prefix, so a longer variable name that merely begins the same way does
// not match. Either variable counts as a choice already made.
bool worker_sets_omp_wait(const std::string& entry) {
  return entry.rfind("GOMP_SPINCOUNT=", 0) == 0 || entry.rfind("OMP_WAIT_POLICY=", 0) == 0;
}

// ggml answers an uncaught exception or a failed assertion by forking a debugger that prints a
// backtrace; several compute threads failing at once left such children waiting on each other
// with the worker's pipes open. The engine reports its own assertions without forking; this
// switch, read by ggml when the worker starts and again on every failure, keeps every other
// path of ggml's from forking too.
constexpr const char* kWorkerNoBacktrace = "GGML_NO_BACKTRACE=1";

bool worker_sets_backtrace(const std::string& entry) { return entry.rfind("GGML_NO_BACKTRACE=", 0) == 0; }

// The name of the most verbose level the application logs, for the worker's environment.
std::string_view current_max_level_name() {
  // Ordered from most to least verbose, so the first enabled level is the answer. The worker then
  // does not send records that the application would drop.
  for (auto level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
    if (log::enabled(level, kForwardTarget)) return log::level_name(level);
  }
  return "OFF";
}

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Does nothing for -1, the mark spawn() puts on a descriptor that a pipe thread has taken over, so
// that it is not closed twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs until the sending side is dropped or a write fails. Closing the descriptor at the end is
// what the worker sees as the end of its input, and so its order to exit.
void request_writer(Channel<std::string>::Receiver frames, int fd) {
  set_current_thread_name("transcribe-worker-in");
  while (auto frame = frames.recv()) {
    if (!write_all(fd, *frame).ok()) break;
  }
  // After a failed write this makes further send_frame() calls fail instead of queueing frames
  // that nobody will write.
  frames.close();
  ::close(fd);
}

// Passes answers on until the worker's output ends or a frame cannot be read. Both cases simply
// end the thread: dropping `responses` disconnects the channel, which await_response() takes as
// the worker's death.
void response_reader(Channel<Response>::Sender responses, int fd, const WakeFd& stop) {
  set_current_thread_name("transcribe-worker-out");
  FdByteSource in(fd, &stop);
  while (true) {
    auto frame = read_response_frame(in);
    if (frame.kind == FrameRead<Response>::Kind::End) break;
    if (frame.kind == FrameRead<Response>::Kind::Error) {
      log::error(kSupervisorTarget, "Transcription worker protocol error: {}", frame.error);
      break;
    }
    if (!responses.send(std::move(*frame.message))) break;
  }
  ::close(fd);
}

// Splits the worker's standard error into lines. `closed` never carries a value; dropping it is
// the signal that the output has been read to its end.
void stderr_reader(Channel<int>::Sender closed, int fd, std::shared_ptr<StderrTail> tail, const WakeFd& stop) {
  set_current_thread_name("transcribe-worker-err");
  FdByteSource in(fd, &stop);
  std::string line;
  char c;
  while (true) {
    auto r = in.read(&c, 1);
    if (!r || *r == 0) break;
    if (c == '\n') {
      forward_worker_stderr_line(line, *tail);
      line.clear();
    } else {
      line += c;
    }
  }
  // A worker that dies in the middle of a line leaves no newline, and that last piece is often the
  // one worth keeping.
  if (!line.empty()) forward_worker_stderr_line(line, *tail);
  ::close(fd);
  // Reset after the last line has reached the tail, so whoever waited for the disconnect finds the
  // tail complete.
  closed.reset();
}

// Stores the new list in any case, but logs a change only when there was an earlier list to
// compare with. Devices are compared position by position, so a new order counts as a change too.
void update_device_cache(EngineShared& shared, std::vector<DeviceInfo> devices) {
  std::lock_guard lock(shared.device_cache_mu);
  if (shared.device_cache) {
    const auto& old = *shared.device_cache;
    // Sizes are compared first; when they differ the loop is skipped, which keeps devices[i] in
    // range.
    bool changed = old.size() != devices.size();
    for (size_t i = 0; !changed && i < old.size(); ++i) {
      changed = old[i].index != devices[i].index || old[i].key != devices[i].key;
    }
    if (changed && log::enabled(log::Level::Info, kSupervisorTarget)) {
      std::string list;
      for (const auto& d : devices) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{} ({})", d.name, d.kind);
      }
      log::info(kSupervisorTarget, "sonvex compute devices changed: [{}]", list);
    }
  }
  shared.device_cache = std::move(devices);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Picks the largest unit that gives at least one: 1,500,000,000 ns becomes "1.500000000" and then
// "1.5s", and 250,000,000 ns becomes "250ms". The padding to nine, six or three digits keeps the
// fraction's leading zeros, as in "1.05s". Zero and negative values fall through to plain
// nanoseconds.
std::string format_duration(Duration d) {
  int64_t ns = d.count();
  if (ns >= 1'000'000'000) return trim_zeros(fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000)) + "s";
  if (ns >= 1'000'000) return trim_zeros(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)) + "ms";
  // The two escaped bytes are the micro sign in UTF-8.
  if (ns >= 1'000) return trim_zeros(fmt::format("{}.{:03}", ns / 1'000, ns % 1'000)) + "\xC2\xB5s";
  return fmt::format("{}ns", ns);
}

// Gives for example "exit status: 1" or "signal: 9 (SIGKILL)". The exit code and the signal number
// can be read only after the matching WIF test has succeeded.
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", sig);
    if (const char* name = signal_name(sig)) out += fmt::format(" ({})", name);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognized wait status: {} ({:#x})", status, status);
}

std::string WorkerError::to_string() const {
  switch (kind) {
    case Kind::Spawn: return "failed to start transcription worker: " + text;
    // The text here is already complete, such as the worker's own error message, so it gets no
    // prefix.
    case Kind::Failed: return text;
    case Kind::Crashed: return "transcription worker crashed (" + text + ")";
    case Kind::Timeout: return "transcription worker did not respond within " + format_duration(timeout);
    case Kind::Cancelled: return "cancelled";
  }
  return text;
}

// Lets callers tell the cases apart by code. A Failed error stays Unknown because the worker's
// answer carries a text but no category.
Error WorkerError::to_error() const {
  ErrorCode code = ErrorCode::Unknown;
  switch (kind) {
    case Kind::Spawn: code = ErrorCode::Unavailable; break;
    case Kind::Failed: code = ErrorCode::Unknown; break;
    case Kind::Crashed: code = ErrorCode::Internal; break;
    case Kind::Timeout: code = ErrorCode::TimedOut; break;
    case Kind::Cancelled: code = ErrorCode::Cancelled; break;
  }
  return make_error(code, to_string());
}

// Device and inode together identify the file itself rather than its name: a new file renamed over
// the same path has another inode. stat() follows symbolic links, so the target is what gets
// identified.
Expected<ExecutableIdentity, std::string> identify_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_error(errno);
  return ExecutableIdentity{path, static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec.message();
  return p;
}

// WNOWAIT leaves an ended worker unreaped, so its id cannot be reused and kill() can still reach
// its group. While the worker runs, WNOHANG makes the call succeed with si_pid at 0, which is why
// `info` starts zeroed and the id is compared.
bool WorkerControl::exited() {
  MutexLock lock(child_mu);
  if (wait_status) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child_pid;
}

void WorkerControl::kill() {
  MutexLock lock(child_mu);
  // The negative id addresses the whole process group. Once the worker has been reaped its id may
  // belong to another process, hence the check of wait_status; an id of 0 would signal the
  // application's own group.
  if (!wait_status && child_pid > 0) ::kill(-child_pid, SIGKILL);
}

// Keeps the last kLines lines, dropping the oldest first. Locked because the pipe thread adds
// lines while other threads read them.
void StderrTail::push(std::string line) {
  MutexLock lock(mu);
  if (lines.size() >= kLines) lines.pop_front();
  lines.push_back(std::move(line));
}

// The caller must hold child_mu, as this reads and sets wait_status. Empty means that the worker
// was still running at the deadline or could not be waited for. The state is checked at least
// once, even when `within` is zero.
std::optional<int> wait_for_exit(WorkerControl& child, Duration within, Duration poll) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    if (child.wait_status) return child.wait_status;
    siginfo_t info{};
    // Seen without reaping it, so that its group can still be signalled by the child's id.
    if (::waitid(P_PID, static_cast<id_t>(child.child_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::nullopt;
    }
    if (info.si_pid == child.child_pid) {
      ::kill(-child.child_pid, SIGKILL);
      int status = 0;
      // The worker is known to have ended, so this collects its status without a real wait; the
      // loop just covers interruption by a signal.
      while (::waitpid(child.child_pid, &status, 0) < 0 && errno == EINTR) {
      }
      child.wait_status = status;
      return status;
    }
    // The sleep is not shortened to fit the deadline, so the wait can overrun `within` by about
    // one `poll`.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

// Takes apart the lines that worker_log_lines() builds. "\x01WARN\tengine\tlow memory" has its
// tabs at 4 and 11 after the marker, and is logged as a warning reading "[engine] low memory".
// Invalid UTF-8 is replaced before the line is parsed or logged.
void forward_worker_stderr_line(std::string_view raw, StderrTail& tail) {
  std::string text = utf8_lossy(raw);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  bool is_record = false;
  if (!text.empty() && text[0] == '\x01') {
    std::string_view rest = std::string_view(text).substr(1);
    size_t t1 = rest.find('\t');
    // Without a first tab there can be no second one, so npos is passed on and the line is not
    // treated as a record.
    size_t t2 = t1 == std::string_view::npos ? t1 : rest.find('\t', t1 + 1);
    if (t2 != std::string_view::npos) {
      is_record = true;
      std::string level_text(rest.substr(0, t1));
      for (auto& ch : level_text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Stays at info for "info" itself and for a level name that is not recognised.
      log::Level level = log::Level::Info;
      if (level_text == "error") level = log::Level::Error;
      else if (level_text == "warn") level = log::Level::Warn;
      else if (level_text == "debug") level = log::Level::Debug;
      else if (level_text == "trace") level = log::Level::Trace;
      std::string message = fmt::format("[{}] {}", rest.substr(t1 + 1, t2 - t1 - 1), rest.substr(t2 + 1));
      if (log::enabled(level, kForwardTarget)) log::write(level, kForwardTarget, message);
    }
  }
  // Output that did not come through the worker's logger, and lines with the marker but too few
  // tabs. The text is passed as an argument, so braces in it are not read as a format.
  if (!is_record) log::info(kForwardTarget, "{}", text);
  // Records enter the tail as well, marker included, so they use up its places;
  // native_output_tail() filters them out.
  tail.push(std::move(text));
}

// A moved-from object has a null control_, so it does not shut down a worker that now belongs to
// another object.
WorkerProcess::~WorkerProcess() {
  if (control_ && !stopped_) shutdown();
}

// The worker held so far is shut down and its pipe threads dropped before the channels and the
// tail are replaced. Moving control_ leaves `other` without a worker, so its destructor does
// nothing.
WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this == &other) return *this;
  if (control_ && !stopped_) shutdown();
  io_.reset();
  loaded = std::move(other.loaded);
  responses_ = std::move(other.responses_);
  stderr_closed_ = std::move(other.stderr_closed_);
  control_ = std::move(other.control_);
  tail_ = std::move(other.tail_);
  timings_ = other.timings_;
  stopped_ = other.stopped_;
  io_ = std::move(other.io_);
  return *this;
}

// Checks the executable, opens the pipes, starts the process and its threads, then waits for
// hello. Failures before the process exists close the descriptors by hand; later ones go through
// shutdown(), so no child is left unreaped. `shared` is used just for the device cache.
WorkerResult<WorkerProcess> WorkerProcess::spawn(EngineShared& shared, bool cpu_only, bool list_devices,
                                                 const WorkerLaunch& launch) {
  // A write to a worker that died must fail with EPIPE instead of ending the application.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  if (launch.identity) {
    // A path that can no longer be read is treated like a replaced file: the program there may not
    // be the one that is running.
    auto now = identify_executable(launch.identity->path);
    if (!now || now->device != launch.identity->device || now->inode != launch.identity->inode)
      return WorkerError::spawn("Velto was updated or moved while it was running; restart Velto");
  }
  std::filesystem::path exe;
  if (launch.executable) {
    exe = *launch.executable;
  } else {
    auto p = current_executable_path();
    if (!p) return WorkerError::spawn(p.error());
    exe = *p;
  }

  // O_CLOEXEC is set as the pipes are made, so a process started meanwhile by another thread
  // cannot inherit an end. A stray copy of a write end would keep the reader from seeing the end
  // of its input.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return WorkerError::spawn(sys_error(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close() calls may change errno.
    int e = errno;
    ::close(in_pipe[0]), ::close(in_pipe[1]);
    return WorkerError::spawn(sys_error(e));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]), ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(out_pipe[1]);
    return WorkerError::spawn(sys_error(e));
  }

  std::vector<std::string> args{exe.string(), "--transcribe-worker"};
  if (cpu_only) args.push_back("--cpu-only");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // 28 is the length of the name with its "=". The inherited entry is left out so that the
    // worker finds a single value, the one added below.
    if (std::strncmp(*e, "NODRA_TRANSCRIBE_WORKER_LOG=", 28) != 0) env.emplace_back(*e);
  }
  env.push_back(fmt::format("NODRA_TRANSCRIBE_WORKER_LOG={}", current_max_level_name()));
  for (const auto& e : launch.extra_env) env.push_back(e);
  // Checked after the inherited and the extra entries are in place, so a setting from either
  // source wins over the default.
  if (std::none_of(env.begin(), env.end(), worker_sets_omp_wait)) env.emplace_back(kWorkerOmpSpin);
  if (std::none_of(env.begin(), env.end(), worker_sets_backtrace)) env.emplace_back(kWorkerNoBacktrace);
  // These hold pointers into the strings of `args` and `env`, so both lists must be complete by
  // now and must not change before posix_spawn() returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating clears close-on-exec, so the worker keeps descriptors 0, 1 and 2 while the
  // original pipe ends close when it starts.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The worker leads a process group of its own, so that a failed worker goes with everything it
  // started (ggml's backtrace printers once outlived it, holding its pipes open). It still ends
  // with the application: the end of its input ends it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the worker's own id the group's id, which is what allows kill() with the negated
  // child id.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The worker's ends were closed above whatever the outcome: a write end left open here would
  // keep the reader threads from ever seeing the end of the worker's output.
  if (rc != 0) {
    ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(err_pipe[0]);
    return WorkerError::spawn(sys_error(rc));
  }

  WorkerProcess w;
  w.timings_ = launch.timings;
  w.control_ = std::make_shared<WorkerControl>();
  w.control_->child_pid = pid;
  w.control_->pid = static_cast<uint32_t>(pid);
  w.tail_ = std::make_shared<StderrTail>();
  auto [req_tx, req_rx] = Channel<std::string>::make();
  auto [resp_tx, resp_rx] = Channel<Response>::make();
  auto [err_tx, err_rx] = Channel<int>::make();
  {
    MutexLock lock(w.control_->slot_mu);
    w.control_->request_slot = std::move(req_tx);
  }
  w.responses_ = std::move(resp_rx);
  w.stderr_closed_ = std::move(err_rx);

  // Each pipe thread owns its descriptor from the moment it starts.
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // On the heap, so that `stop`, which the threads refer to, keeps its address when `w` is moved
  // out to the caller.
  w.io_ = std::make_unique<PipeThreads>();
  const WakeFd& stop = w.io_->stop;
  // Needs no stop signal, unlike the two readers: it ends when its channel closes or a write
  // fails.
  Status started = w.io_->threads.spawn([rx = std::move(req_rx), in_fd]() mutable { request_writer(std::move(rx), in_fd); });
  // From here on the descriptor belongs to the thread, and -1 keeps the cleanup below from closing
  // it as well.
  if (started) in_fd = -1;
  if (started) {
    started = w.io_->threads.spawn([tx = std::move(resp_tx), out_fd, &stop](std::stop_token token) mutable {
      StopWake wake(token, stop);
      response_reader(std::move(tx), out_fd, stop);
    });
    if (started) out_fd = -1;
  }
  if (started) {
    started = w.io_->threads.spawn([tx = std::move(err_tx), err_fd, tail = w.tail_, &stop](std::stop_token token) mutable {
      StopWake wake(token, stop);
      stderr_reader(std::move(tx), err_fd, std::move(tail), stop);
    });
    if (started) err_fd = -1;
  }
  if (!started) {
    // Closes just the ends that no thread took over. If the writer never started, this is also
    // what ends the worker's input, so shutdown() need not wait for its time limit.
    close_fd(in_fd), close_fd(out_fd), close_fd(err_fd);
    w.shutdown();
    return WorkerError::spawn(started.error());
  }

  log::debug(kSupervisorTarget, "Started {}transcription worker (pid {})", cpu_only ? "CPU-only " : "", pid);

  // The first exchange proves that the worker runs and that its backends came up, since a failed
  // initialization is answered with an error.
  auto hello = encode_request_frame(HelloRequest{list_devices});
  if (!hello) {
    w.shutdown();
    return WorkerError::failed(hello.error());
  }
  // A refused frame at this point means that the writer has already stopped, so the worker's exit
  // is examined to give the real cause.
  if (!w.send_frame(std::move(*hello))) {
    WorkerError e = w.reap_after_eof();
    w.shutdown();
    return e;
  }
  auto answer = w.await_response("hello", launch.timings.hello_timeout);
  if (!answer) {
    WorkerError e = std::move(answer).error();
    w.shutdown();
    return e;
  }
  auto* h = std::get_if<HelloResponse>(&*answer);
  if (!h) {
    std::string text = "unexpected transcription worker response: " + debug_render(*answer);
    w.shutdown();
    return WorkerError::failed(std::move(text));
  }
  // Absent when no list was asked for; the cache then keeps what it had.
  if (h->devices) update_device_cache(shared, std::move(*h->devices));
  return WorkerResult<WorkerProcess>(std::move(w));
}

// True means that the frame is queued, not that the worker has received it. False means that
// shutdown() has emptied the slot or that the writer has stopped.
bool WorkerProcess::send_frame(std::string frame) {
  MutexLock lock(control_->slot_mu);
  if (!control_->request_slot) return false;
  return control_->request_slot->send(std::move(frame));
}

// Must be called once per request sent, as answers carry no link to their request and are matched
// by order alone.
WorkerResult<Response> WorkerProcess::await_response(const char* op, Duration timeout) {
  using Status = Channel<Response>::Receiver::Status;
  const auto now = std::chrono::steady_clock::now();
  // Adding a very large timeout to the current time would overflow, so the deadline is capped at
  // the clock's maximum. The comparison subtracts instead of adding for the same reason.
  const auto deadline = timeout > std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + timeout;
  std::optional<Response> response;
  Status status = Status::Timeout;
  // The answer, the end of the worker's output or its exit, whichever comes first: a worker that
  // died leaving a process behind that holds its output open is reaped like one that closed it.
  while (true) {
    // Waits in slices so that a dead worker is noticed early. With an exit_check of 100 ms and a
    // timeout of 250 ms, the exit is checked after about 100 and 200 ms, and the last slice is cut
    // off at 250.
    const auto slice = std::chrono::steady_clock::now() + timings_.exit_check;
    status = responses_.recv_until(std::min(slice, deadline), response);
    if (status != Status::Timeout || std::chrono::steady_clock::now() >= deadline) break;
    if (control_->exited()) return reap_after_eof();
  }
  switch (status) {
    case Channel<Response>::Receiver::Status::Value:
      // An error answer comes from a living worker, so it is passed on without killing or reaping
      // anything.
      if (auto* err = std::get_if<ErrorResponse>(&*response)) return WorkerError::failed(std::move(err->message));
      return std::move(*response);
    case Channel<Response>::Receiver::Status::Disconnected:
      return reap_after_eof();
    case Channel<Response>::Receiver::Status::Timeout:
      break;
  }
  // A worker that missed its deadline cannot be kept: its late answer would be taken for the
  // answer to the next request. This only sends the signal; reaping is left to shutdown().
  control_->kill();
  auto tail = native_output_tail();
  log::error(kSupervisorTarget, "Transcription worker (pid {}) did not answer {} within {}; killed it{}", pid(), op,
             format_duration(timeout),
             tail.empty() ? std::string() : ". Native output before the hang:\n" + join_lines(tail));
  return WorkerError::timed_out(timeout);
}

// Finds out how the worker ended, then waits a limited time for its last output so that the error
// can quote it. child_mu is released before that second wait.
WorkerError WorkerProcess::reap_after_eof() {
  std::string exit_text;
  {
    MutexLock lock(control_->child_mu);
    auto status = wait_for_exit(*control_, timings_.reap_exit_wait, timings_.exit_poll);
    if (status) {
      exit_text = wait_status_text(*status);
    } else {
      // Not reaped here: wait_status stays empty, and shutdown() collects the status later.
      if (!control_->wait_status) ::kill(-control_->child_pid, SIGKILL);
      exit_text = "unresponsive after closing its output; killed";
    }
  }
  // The worker's group is gone, so nothing holds its error pipe open any more: its last lines
  // are read to the end of the pipe.
  stderr_closed_.wait_disconnected_until(std::chrono::steady_clock::now() + timings_.reap_stderr_wait);
  auto tail = native_output_tail();
  // The log gets the whole tail, the error just its last line, as in "signal: 6 (SIGABRT):
  // assertion failed".
  if (!tail.empty()) {
    log::error(kSupervisorTarget, "Transcription worker (pid {}) died: {}. Native output before exit:\n{}", pid(),
               exit_text, join_lines(tail));
    return WorkerError::crashed(exit_text + ": " + tail.back());
  }
  log::error(kSupervisorTarget, "Transcription worker (pid {}) died: {}", pid(), exit_text);
  return WorkerError::crashed(exit_text);
}

// Runs once; stopped_ is set first, so later calls and the destructor return at once. On return
// the worker has ended and been waited for, and its error output has had a limited time to drain.
void WorkerProcess::shutdown() {
  if (!control_ || stopped_) return;
  stopped_ = true;
  {
    // Swapped out under the lock but destroyed after it is released, at the end of the outer
    // block. Dropping it ends the request writer, which closes the worker's input and so asks it
    // to exit.
    std::optional<Channel<std::string>::Sender> sender;
    {
      MutexLock lock(control_->slot_mu);
      sender.swap(control_->request_slot);
    }
  }
  {
    MutexLock lock(control_->child_mu);
    if (!wait_for_exit(*control_, timings_.shutdown_wait, timings_.exit_poll)) {
      log::warn(kSupervisorTarget, "Transcription worker (pid {}) did not exit within {}; killing it", pid(),
                format_duration(timings_.shutdown_wait));
      if (!control_->wait_status) ::kill(-control_->child_pid, SIGKILL);
      int status = 0;
      // Waits without a limit, which is short in practice because SIGKILL cannot be caught or
      // ignored.
      while (::waitpid(control_->child_pid, &status, 0) < 0 && errno == EINTR) {
      }
      control_->wait_status = status;
    }
  }
  // Outside the child's lock, so a kill() from another thread is not held up by the wait.
  // The worker's last log lines are still in its error pipe: let them through before the caller
  // moves on, so they are never lost nor logged after what follows the shutdown.
  stderr_closed_.wait_disconnected_until(std::chrono::steady_clock::now() + timings_.reap_stderr_wait);
}

// Leaves out the tagged records, which are log lines rather than native output, and returns a copy
// so that callers can use it without the lock.
std::vector<std::string> WorkerProcess::native_output_tail() {
  MutexLock lock(tail_->mu);
  std::vector<std::string> out;
  for (const auto& line : tail_->lines) {
    if (line.empty() || line[0] != '\x01') out.push_back(line);
  }
  return out;
}

void mark_gpu_unavailable(std::atomic<bool>& flag, const std::string& reason) {
  // exchange() returns the old value, so just the call that changes the flag logs, even when
  // several threads report the same failure.
  if (!flag.exchange(true)) log::warn(kSupervisorTarget, "Transcription GPU marked unavailable: {}", reason);
}

void clear_gpu_unavailable(std::atomic<bool>& flag, const std::string& reason) {
  // The mirror of the function above: silent unless the flag was set.
  if (flag.exchange(false)) log::info(kSupervisorTarget, "Transcription GPU no longer marked unavailable: {}", reason);
}

}  // namespace velto::engine_supervisor
