/*
 * Decides which ggml back ends the process may use, opens devices for models and sessions, and
 * tears them down again. One atomic word holds the caller's mask and a flag that closes it: the
 * first question to the filter sets the flag, so the mask has to be chosen before devices are
 * listed or modules loaded. Device lookups go through registered_devices(), which hides what the
 * filter refused. Selections own the back ends they open and keep the CPU last. The C functions at
 * the end wrap this in exception containment.
 */
#include "engine/core/backend.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <ggml-cpu.h>

#include "engine/core/contain.h"
#include "engine/core/decode_loop.h"
#include "engine/core/env.h"
#include "engine/core/fatal_report.h"
#include "engine/core/last_error.h"
#include "engine/core/log.h"
#include "engine/core/model.h"
#include "engine/core/records.h"
#include "engine/core/thread_count.h"

namespace transcribe {
namespace {

// The flag sits just above the 32 mask bits, so mask and flag change in one atomic step and no
// thread can replace the mask after another has begun to rely on it.
constexpr uint64_t kFixedFlag = uint64_t{1} << 32;
constexpr uint32_t kAllBits = TRANSCRIBE_BACKEND_BITS_ALL;

// Low 32 bits: the caller's mask; bit 32: fixed (the registry has consulted the filter).
std::atomic<uint64_t> g_state{kAllBits};

// The loop stops at the first end of either string, and the last comparison then demands that both
// have ended: "cpu" against "cpux" leaves '\0' against 'x' and is false.
bool equals_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The variable is read and parsed once per process, on first use. Later changes to the environment
// have no effect, and a warning about unknown names is logged a single time.
uint32_t env_mask() {
  static const uint32_t mask = [] {
    std::string warning;
    uint32_t m = parse_backend_mask(getenv_nonempty("TRANSCRIBE_BACKENDS"), &warning);
    if (!warning.empty()) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", warning.c_str());
    return m;
  }();
  return mask;
}

// The environment can only narrow the caller's mask, never widen it. Bit 0 is forced on, so the
// result is never zero: a caller mask of 0x4 with an environment mask of 0x2 shares no bit and
// still gives 0x1.
uint32_t effective(uint32_t caller_mask) { return (caller_mask & env_mask()) | 1u; }

// Guards module loading and the set of scanned directories.
std::mutex& module_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& scanned_dirs() {
  static std::set<std::string> s;
  return s;
}
// Registry entries the filter refused (built-ins we could not keep from registering).
std::set<ggml_backend_reg_t>& excluded_regs() {
  static std::set<ggml_backend_reg_t> s;
  return s;
}

std::string lower(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Built-in back ends register themselves when the registry is first used; they pass the filter
// here, once, before the engine hands out any device.
void ensure_registry() {
  // The body takes module_mutex(), which is not recursive, so this must not be called with that
  // mutex held. If the body throws, call_once leaves the flag unset and the next caller tries
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(module_mutex());
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
      ggml_backend_reg_t reg = ggml_backend_reg_get(i);
      // The filter compares names without regard to case, so lowering affects only how the name
      // reads in its log line.
      if (!backend_registration_allowed(lower(ggml_backend_reg_name(reg)).c_str())) {
        excluded_regs().insert(reg);
      }
    }
  });
}

// The short name of a module file: "libggml-vulkan.so" -> "vulkan", "libggml-cpu-haswell.so"
// -> "cpu"; empty for anything that is not a back-end module.
std::string module_short_name(const std::string& file) {
  static const char* const kPrefixes[] = {"libggml-", "ggml-"};
  for (const char* prefix : kPrefixes) {
    size_t plen = std::strlen(prefix);
    if (file.compare(0, plen, prefix) != 0) continue;
    // The extension has to end the name, so a versioned "libggml-vulkan.so.1" is rejected: ".so"
    // is found, but two more characters follow it.
    size_t ext = file.rfind(".so");
    if (ext == std::string::npos || ext + 3 != file.size()) return "";
    std::string rest = file.substr(plen, ext - plen);
    // Everything after the first '-' is a variant. In "cpu-haswell" the cut leaves "cpu", so all
    // CPU variants share one filter decision; without a '-' the whole rest is kept.
    std::string name = rest.substr(0, rest.find('-'));
    if (name == "base" || name.empty()) return "";  // the core library, not a back end
    return name;
  }
  return "";
}

// True when the variable is set to "*" or to a part of the device's name, so a value of "Vulkan"
// hits "Vulkan0" and "Vulkan1" alike. An unset or empty variable matches nothing, and a null name
// can match only "*".
bool fault_matches(const char* variable, const char* device_name) {
  const char* v = getenv_nonempty(variable);
  if (v == nullptr) return false;
  return std::strcmp(v, "*") == 0 || (device_name != nullptr && std::strstr(device_name, v));
}

const char* dev_name_or_q(ggml_backend_dev_t dev) {
  const char* n = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
  return n != nullptr ? n : "?";
}

// Returns null both when ggml reports a failure and when the driver throws, so one broken device
// does not end a caller's scan. The injected fault is thrown inside the try block to take the same
// path as a real one. A non-null result belongs to the caller.
ggml_backend_t init_device(ggml_backend_dev_t dev, const char* label) {
  const char* name = dev_name_or_q(dev);
  try {
    if (fault_matches("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return ggml_backend_dev_init(dev, nullptr);
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", label,
                   name, e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "%s: device \"%s\" init threw an unknown exception - skipping it", label, name);
  }
  return nullptr;
}

// Metal devices without Apple7 simdgroup matrix multiply fail. No Metal back end is built on
// this platform, so only the fault injection can fail it.
bool simdgroup_check(ggml_backend_dev_t dev) {
  return !fault_matches("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", dev_name_or_q(dev));
}

// Both CPU requests map to the same kind; the accelerators they differ in are added elsewhere.
// Anything not listed, the automatic request included, becomes kKindGpu, which find_gpu_backend
// reads as any GPU.
int32_t requested_kind(int32_t request) {
  switch (request) {
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL: return kKindCpu;
    case TRANSCRIBE_BACKEND_METAL: return kKindMetal;
    case TRANSCRIBE_BACKEND_VULKAN: return kKindVulkan;
    case TRANSCRIBE_BACKEND_CUDA: return kKindCuda;
    case TRANSCRIBE_BACKEND_ROCM: return kKindRocm;
    default: return kKindGpu;
  }
}

// Opens the first usable GPU of the wanted kind, or of any kind for kKindGpu. The caller owns the
// result, and found_kind is written only on success.
ggml_backend_t find_gpu_backend(int32_t kind, const char* label, int32_t* found_kind) {
  auto devices = registered_devices();
  // The outer loop runs over device types, so a discrete GPU wins even when an integrated one is
  // registered before it.
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (ggml_backend_dev_t dev : devices) {
      if (ggml_backend_dev_type(dev) != type) continue;
      int32_t k = device_kind(dev);
      if (kind != kKindGpu && k != kind) continue;
      ggml_backend_t backend = init_device(dev, label);
      if (backend == nullptr) continue;
      if (k == kKindMetal && !simdgroup_check(dev)) {
        // With a free choice of GPU an unsuitable Metal device is passed over for the next one.
        // When Metal was asked for by name the device is used anyway, with a warning, since no
        // other kind would satisfy the request.
        if (kind == kKindGpu) {
          transcribe_log(TRANSCRIBE_LOG_WARN,
                         "%s: skipping Metal device \"%s\": no simdgroup matrix multiply "
                         "(pre-Apple7 GPU)",
                         label, dev_name_or_q(dev));
          // The device was already opened for the check, so it has to be closed before moving on.
          safe_backend_free(backend);
          continue;
        }
        transcribe_log(TRANSCRIBE_LOG_WARN,
                       "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 "
                       "GPU); transcription may be incorrect and very slow",
                       label, dev_name_or_q(dev));
      }
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", label, device_kind_name(k),
                     dev_name_or_q(dev));
      *found_kind = k;
      return backend;
    }
  }
  return nullptr;
}

// Accelerators are optional: one that cannot be opened is skipped and the selection still
// succeeds. Callers run this before appending the CPU so that the CPU stays last.
void add_accel_backends(const char* label, BackendSelection* out) {
  for (ggml_backend_dev_t dev : registered_devices()) {
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t backend = init_device(dev, label);
    if (backend == nullptr) continue;
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", label, dev_name_or_q(dev));
    out->backends.push_back(backend);
  }
}

ggml_backend_t init_cpu_backend(const char* label) {
  for (ggml_backend_dev_t dev : registered_devices()) {
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
      ggml_backend_t backend = init_device(dev, label);
      if (backend != nullptr) return backend;
      // Only the first CPU device is tried; if it fails, the search ends in the error below.
      break;
    }
  }
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", label);
  return nullptr;
}

// Appends the CPU back end last; false (status 8 logged) when it cannot be initialised.
bool add_cpu_last(const char* label, BackendSelection* out, bool make_primary) {
  ggml_backend_t cpu = init_cpu_backend(label);
  if (cpu == nullptr) return false;
  // ggml's scheduler ranks back ends by their place in the list, earlier ones first, and requires
  // the last to be a CPU back end. This is why callers add everything else before this point.
  out->backends.push_back(cpu);
  if (make_primary) {
    out->primary = cpu;
    out->primary_kind = kKindCpu;
  }
  return true;
}

// Runs a free function and turns any exception into a warning, so that cleanup can carry on with
// the next resource.
template <class F>
void contain_teardown(const char* label, F&& free_fn) {
  try {
    free_fn();
    // The injected fault comes after the real free, so testing the containment does not itself
    // leak the resource.
    if (getenv_nonempty("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "%s threw during teardown (contained; resource may leak): %s", label, e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "%s threw an unknown exception during teardown (contained; resource may leak)",
                   label);
  }
}

}  // namespace

const char* device_kind_name(int32_t kind) {
  switch (kind) {
    case kKindCpu: return "cpu";
    case kKindMetal: return "metal";
    case kKindVulkan: return "vulkan";
    case kKindCuda: return "cuda";
    case kKindRocm: return "rocm";
    case kKindSycl: return "sycl";
    case kKindAccel: return "accel";
    case kKindGpu: return "gpu";
    default: return "unknown";
  }
}

// The device type decides first, and the registry name only tells GPU vendors apart. The prefixes
// are case-sensitive, unlike the filter's names. A GPU with an unknown or null registry name is
// still usable as plain kKindGpu.
int32_t classify_device(enum ggml_backend_dev_type type, const char* reg_name) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return kKindCpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kKindAccel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (starts_with(reg_name, "MTL") || starts_with(reg_name, "Metal")) return kKindMetal;
      if (starts_with(reg_name, "Vulkan")) return kKindVulkan;
      if (starts_with(reg_name, "CUDA")) return kKindCuda;
      if (starts_with(reg_name, "ROCm")) return kKindRocm;
      if (starts_with(reg_name, "SYCL")) return kKindSycl;
      return kKindGpu;
    default: return kKindUnknown;
  }
}

int32_t device_kind(ggml_backend_dev_t dev) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  return classify_device(ggml_backend_dev_type(dev), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// Turns a list separated by commas, spaces or tabs into mask bits. Null or empty means everything
// is allowed. Unknown names are dropped and reported through warning, which may be null:
// "cuda,foo" yields just the CUDA bit. A list of nothing but unknown names yields 0, which
// effective() later raises to bit 0.
uint32_t parse_backend_mask(const char* value, std::string* warning) {
  if (warning) warning->clear();
  if (value == nullptr || value[0] == '\0') return kAllBits;
  struct Name {
    const char* name;
    uint32_t bits;
  };
  static const Name kNames[] = {
      {"cpu", TRANSCRIBE_BACKEND_BIT_CPU},     {"metal", TRANSCRIBE_BACKEND_BIT_METAL},
      {"vulkan", TRANSCRIBE_BACKEND_BIT_VULKAN}, {"cuda", TRANSCRIBE_BACKEND_BIT_CUDA},
      {"rocm", TRANSCRIBE_BACKEND_BIT_ROCM},   {"other", TRANSCRIBE_BACKEND_BIT_OTHER},
      {"all", kAllBits},
  };
  uint32_t mask = 0;
  bool unknown = false;
  std::string text = value;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t", i);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(i, end - i);
    // Steps over one separator. In "cpu, cuda" the comma ends the first piece at 3, the space at 4
    // then gives an empty piece that is skipped, and "cuda" starts at 5. After the last piece i
    // passes the end and stops the loop.
    i = end + 1;
    if (piece.empty()) continue;
    bool known = false;
    for (const Name& n : kNames) {
      if (equals_nocase(piece.c_str(), n.name)) {
        mask |= n.bits;
        known = true;
        break;
      }
    }
    if (!known) unknown = true;
  }
  if (unknown && warning != nullptr) {
    char list[64];
    // A mask that lacks only bit 0 also reads as "all", because effective() adds that bit back.
    // The list built below starts with "cpu" for the same reason.
    if (mask == kAllBits || mask == (kAllBits & ~1u)) {
      std::snprintf(list, sizeof list, "all");
    } else {
      std::string s = "cpu";
      if (mask & TRANSCRIBE_BACKEND_BIT_METAL) s += ", metal";
      if (mask & TRANSCRIBE_BACKEND_BIT_VULKAN) s += ", vulkan";
      if (mask & TRANSCRIBE_BACKEND_BIT_CUDA) s += ", cuda";
      if (mask & TRANSCRIBE_BACKEND_BIT_ROCM) s += ", rocm";
      if (mask & TRANSCRIBE_BACKEND_BIT_OTHER) s += ", other";
      std::snprintf(list, sizeof list, "%s", s.c_str());
    }
    char line[1024];
    std::snprintf(line, sizeof line,
                  "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                  "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                  value, list);
    *warning = line;
  }
  return mask;
}

// Maps a module or registry name to the mask bit that governs it. BLAS and ZenDNN count as CPU and
// "hip" is the name behind the ROCm bit. Every name outside the table, such as "sycl", and a null
// name fall under the "other" bit.
uint32_t backend_name_bit(const char* name) {
  struct Entry {
    const char* name;
    uint32_t bit;
  };
  static const Entry kTable[] = {
      {"cpu", TRANSCRIBE_BACKEND_BIT_CPU},   {"blas", TRANSCRIBE_BACKEND_BIT_CPU},
      {"zendnn", TRANSCRIBE_BACKEND_BIT_CPU}, {"metal", TRANSCRIBE_BACKEND_BIT_METAL},
      {"vulkan", TRANSCRIBE_BACKEND_BIT_VULKAN}, {"cuda", TRANSCRIBE_BACKEND_BIT_CUDA},
      {"hip", TRANSCRIBE_BACKEND_BIT_ROCM},
  };
  if (name == nullptr) return TRANSCRIBE_BACKEND_BIT_OTHER;
  for (const Entry& e : kTable) {
    if (equals_nocase(name, e.name)) return e.bit;
  }
  return TRANSCRIBE_BACKEND_BIT_OTHER;
}

// Asking has a lasting side effect: the flag is set whatever the answer, and from then on
// transcribe_init_backends_ex can no longer change the mask. The decision uses the word as it was
// before, whose low 32 bits are the mask; the cast drops the flag.
bool backend_registration_allowed(const char* name) {
  uint64_t previous = g_state.fetch_or(kFixedFlag, std::memory_order_acq_rel);
  uint32_t bit = backend_name_bit(name);
  if (bit & effective(static_cast<uint32_t>(previous))) return true;
  char line[160];
  std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                name != nullptr ? name : "(null)");
  log_to_callback_only(TRANSCRIBE_LOG_DEBUG, line);
  return false;
}

// Returns a snapshot of the allowed devices in ggml's own order. An excluded built-in stays in
// ggml's registry, so it has to be filtered out on every call. The function locks module_mutex()
// itself, so a caller must not hold it.
std::vector<ggml_backend_dev_t> registered_devices() {
  ensure_registry();
  std::lock_guard<std::mutex> lock(module_mutex());
  std::vector<ggml_backend_dev_t> out;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (excluded_regs().count(ggml_backend_dev_backend_reg(dev)) == 0) out.push_back(dev);
  }
  return out;
}

// Only compares the handle with the known ones and never looks inside it, so a stale or made-up
// handle is answered with false instead of being dereferenced.
bool device_is_registered(ggml_backend_dev_t dev) {
  if (dev == nullptr) return false;
  auto devices = registered_devices();
  return std::find(devices.begin(), devices.end(), dev) != devices.end();
}

void ensure_default_backends() {
  // Nothing to register eagerly: built-in back ends pass the filter when the registry is first
  // used (ensure_registry), which keeps the mask open for transcribe_init_backends_ex until then.
  // What does happen first is the report of a failed ggml assertion, before anything computes.
  report_fatal_errors_without_forking();
}

// Loads the allowed modules of a directory once per process; a repeated call for the same
// directory goes straight to the device check at the end. It succeeds as long as some device is
// registered, even if this directory added none.
transcribe_status transcribe_init_backends(const char* directory) {
  ensure_default_backends();
  if (directory == nullptr || directory[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_init_backends: %s is not an existing directory",
                   directory);
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  // Has to come before the lock, because ensure_registry takes the same non-recursive mutex. It
  // also passes the built-ins through the filter before any module joins the registry.
  ensure_registry();
  std::unique_lock<std::mutex> lock(module_mutex());
  // Resolving the path makes "mods" and "./mods" count as one directory. If that fails, the path
  // is used as it was given.
  std::string canonical = std::filesystem::weakly_canonical(directory, ec).string();
  if (ec) canonical = directory;
  if (scanned_dirs().insert(canonical).second) {
    std::vector<std::filesystem::path> modules;
    for (const auto& entry : std::filesystem::directory_iterator(canonical, ec)) {
      if (entry.is_regular_file(ec)) modules.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting gives the same load order on each run, and
    // with it a stable order of devices.
    std::sort(modules.begin(), modules.end());
    for (const auto& path : modules) {
      std::string name = module_short_name(path.filename().string());
      // Files that are not back-end modules are dropped before the filter is asked, so they cause
      // no log lines about excluded back ends.
      if (name.empty() || !backend_registration_allowed(name.c_str())) continue;
      ggml_backend_load(path.c_str());
    }
    if (const char* extra = getenv_nonempty("GGML_BACKEND_PATH")) {
      // "external" is not in the name table, so the "other" bit decides about this path, whatever
      // back end the file really holds. It is read only when a new directory is scanned.
      if (backend_registration_allowed("external")) ggml_backend_load(extra);
    }
    // Released here because registered_devices() takes the same mutex.
    lock.unlock();
    auto devices = registered_devices();
    std::string names;
    for (ggml_backend_dev_t dev : devices) {
      if (!names.empty()) names += ", ";
      names += dev_name_or_q(dev);
    }
    if (names.empty()) names = "(none)";
    if (names.size() > 255) names.resize(255);
    char line[512];
    std::snprintf(line, sizeof line,
                  "transcribe_init_backends: %zu compute device(s) registered after scanning %s: %s",
                  devices.size(), directory, names.c_str());
    log_to_callback_only(TRANSCRIBE_LOG_INFO, line);
  } else {
    lock.unlock();
  }
  if (registered_devices().empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "transcribe_init_backends: no compute devices registered after loading %s (no "
                   "usable ggml backend modules found there, and no backends are compiled in)",
                   directory);
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Move assignment begins with release(), which reads this object's list and primary, so both have
// to start out empty through their declarations.
BackendSelection::BackendSelection(BackendSelection&& other) noexcept { *this = std::move(other); }

BackendSelection& BackendSelection::operator=(BackendSelection&& other) noexcept {
  // Without this check a self-move would free the back ends it is about to keep.
  if (this != &other) {
    release();
    request = other.request;
    primary = other.primary;
    primary_kind = other.primary_kind;
    backends = std::move(other.backends);
    // The primary has to be cleared along with the list. Otherwise the other object's release()
    // would find a primary missing from its list, take it for a separate one and free a back end
    // that now belongs here.
    other.primary = nullptr;
    other.backends.clear();
  }
  return *this;
}

// Frees each back end once and resets the fields, so a second call does nothing. The request is
// left as it was.
void BackendSelection::release() {
  for (ggml_backend_t b : backends) safe_backend_free(b);
  // A primary always sits in the list; guard against a family that set it alone.
  if (primary != nullptr && std::find(backends.begin(), backends.end(), primary) == backends.end()) {
    safe_backend_free(primary);
  }
  backends.clear();
  primary = nullptr;
  primary_kind = kKindUnknown;
}

// Fills out with back ends it then owns, either around the given device or by searching for the
// requested kind. Earlier contents are freed first. If the closing CPU step fails, out still holds
// what was opened until then, and its release() frees it.
transcribe_status select_compute_backend(int32_t request, ggml_backend_dev_t device,
                                         const char* label, BackendSelection* out) {
  out->release();
  // The unsigned cast lets one comparison catch both ends of the range: -1 becomes 4294967295,
  // which is at least 7. An out-of-range request is an error together with a device; without one
  // it is treated as 0.
  auto r = static_cast<uint32_t>(request);
  out->request = r >= 7 ? 0 : request;

  if (device != nullptr) {
    if (r >= 7) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", label,
                     request);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // Checked before ggml is asked anything about the handle, since the queries below would read
    // through it.
    if (!device_is_registered(device)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime",
                     label);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary",
                     label, dev_name_or_q(device));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    int32_t kind = device_kind(device);
    // The automatic request accepts a device of any kind. Otherwise the kinds must be equal, so a
    // CPU device satisfies both CPU requests, while a Vulkan device fails a CUDA one.
    if (request != TRANSCRIBE_BACKEND_AUTO && kind != requested_kind(request)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend",
                     label, device_kind_name(kind), device_kind_name(requested_kind(request)));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = init_device(device, label);
    if (backend == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", label,
                     dev_name_or_q(device));
      return TRANSCRIBE_ERR_BACKEND;
    }
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", label,
                   device_kind_name(kind), dev_name_or_q(device));
    if (kind == kKindMetal && !simdgroup_check(device)) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                     "transcription may be incorrect and very slow",
                     label, dev_name_or_q(device));
    }
    out->primary = backend;
    out->primary_kind = kind;
    if (kind == kKindCpu) {
      // Accelerators go in ahead of the CPU although the CPU is the primary: the list becomes
      // accelerators, then CPU. The strict CPU request leaves the CPU alone in it.
      if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(label, out);
      out->backends.push_back(backend);
      return TRANSCRIBE_OK;
    }
    // For a GPU primary the order is GPU, accelerators, CPU, so work the GPU cannot take has
    // somewhere to go.
    out->backends.push_back(backend);
    add_accel_backends(label, out);
    if (!add_cpu_last(label, out, false)) return TRANSCRIBE_ERR_BACKEND;
    return TRANSCRIBE_OK;
  }

  switch (out->request) {
    case TRANSCRIBE_BACKEND_AUTO: {
      int32_t kind = kKindUnknown;
      ggml_backend_t gpu = find_gpu_backend(kKindGpu, label, &kind);
      if (gpu != nullptr) {
        out->primary = gpu;
        out->primary_kind = kind;
        out->backends.push_back(gpu);
      }
      add_accel_backends(label, out);
      // The CPU becomes the primary only when no GPU could be opened; otherwise it joins as the
      // fallback at the end.
      if (!add_cpu_last(label, out, gpu == nullptr)) return TRANSCRIBE_ERR_BACKEND;
      return TRANSCRIBE_OK;
    }
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL: {
      ggml_backend_t cpu = init_cpu_backend(label);
      if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", label,
                     out->request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
      out->primary = cpu;
      out->primary_kind = kKindCpu;
      if (out->request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(label, out);
      out->backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    default: {
      int32_t wanted = requested_kind(out->request);
      int32_t kind = kKindUnknown;
      ggml_backend_t gpu = find_gpu_backend(wanted, label, &kind);
      // A GPU kind requested by name never falls back to the CPU; the caller gets an error
      // instead. Only the automatic request does that.
      if (gpu == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", label,
                       device_kind_name(wanted));
        return TRANSCRIBE_ERR_BACKEND;
      }
      out->primary = gpu;
      out->primary_kind = kind;
      out->backends.push_back(gpu);
      add_accel_backends(label, out);
      if (!add_cpu_last(label, out, false)) return TRANSCRIBE_ERR_BACKEND;
      return TRANSCRIBE_OK;
    }
  }
}

// Opens a second instance of each of the model's devices in the same order, so the CPU stays last
// and the session owns its handles apart from the model's. It is all or nothing: one device that
// cannot be opened releases those already opened.
transcribe_status session_backends(const BackendSelection& model, const char* label, BackendSelection* out) {
  out->release();
  out->request = model.request;
  out->primary_kind = model.primary_kind;
  for (ggml_backend_t shared : model.backends) {
    ggml_backend_dev_t dev = ggml_backend_get_device(shared);
    ggml_backend_t own = dev != nullptr ? init_device(dev, label) : nullptr;
    if (own == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize device %s for a session", label,
                     dev_name_or_q(dev));
      out->release();
      return TRANSCRIBE_ERR_BACKEND;
    }
    out->backends.push_back(own);
    // The primary is found by comparing the model's handles, and the session's counterpart is
    // recorded, never the shared one.
    if (shared == model.primary) out->primary = own;
  }
  return TRANSCRIBE_OK;
}

// Either pointer may be null. The force variable is applied second, so it wins when both are set;
// with neither set the flags keep their values.
void apply_flash_attn_env(bool* flag_a, bool* flag_b) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) {
    if (flag_a) *flag_a = false;
    if (flag_b) *flag_b = false;
  }
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) {
    if (flag_a) *flag_a = true;
    if (flag_b) *flag_b = true;
  }
}

// A positive n is passed on as an explicit request, without looking at the load on the machine.
// Zero or less asks for an automatic choice, which also weighs the processors busy elsewhere and
// the threads already held here.
int32_t resolve_thread_count(int32_t n) {
  const int32_t cpus = usable_processors();
  if (n > 0) {
    // The cores matter to an explicit count only in a decode loop.
    const bool decode = in_decode_loop();
    // Outside a decode loop the processor count stands in for the core count, which saves looking
    // up the cores.
    return choose_thread_count(
        {.requested = n, .usable_cpus = cpus, .usable_cores = decode ? usable_cores() : cpus, .decode_loop = decode});
  }
  return choose_thread_count({.usable_cpus = cpus,
                              .usable_cores = usable_cores(),
                              .busy_elsewhere = busy_elsewhere(),
                              .held_here = threads_held(),
                              .decode_loop = in_decode_loop()});
}

void safe_backend_free(ggml_backend_t backend) {
  if (backend == nullptr) return;
  contain_teardown("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_backend_buffer_free(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr) return;
  contain_teardown("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
  if (sched == nullptr) return;
  contain_teardown("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

// Drops what a run built up while the session itself lives on. release() detaches the scheduler
// from its owner first, so that it is freed once, through the contained path. The recorded graph
// size goes back to 0 because no scheduler is left for it to describe.
void free_run_resources(transcribe_session* session) {
  if (session == nullptr) return;
  safe_sched_free(session->sched.release());
  session->sched_graph_size = 0;
  session->compute_ctx.reset();
  session->compute_pool.release_pages();
}

}  // namespace transcribe

using namespace transcribe;

extern "C" {

// Installs the fatal-error report and nothing more. It does not touch the registry, so the mask
// can still be set afterwards.
transcribe_status transcribe_init_backends_default(void) {
  ErrorCapture capture;
  return capture.finish(contain("transcribe_init_backends_default", [] {
    ensure_default_backends();
    return TRANSCRIBE_OK;
  }));
}

// Sets the allowed mask, then loads modules if a directory is given, then demands at least one
// device. The order matters, because loading consults the filter and closes the mask. Null params
// skip the size check.
transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* params) {
  ErrorCapture capture;
  return capture.finish(contain("transcribe_init_backends_ex", [&]() -> transcribe_status {
    ensure_default_backends();
    if (params != nullptr && params->struct_size < kMinBackendInitParams) {
      return TRANSCRIBE_ERR_BAD_STRUCT;
    }
    transcribe_backend_init_params p = read_input_record(params, transcribe_backend_init_params_init);
    uint64_t current = g_state.load(std::memory_order_acquire);
    for (;;) {
      if (current & kFixedFlag) {
        auto fixed = static_cast<uint32_t>(current);
        // Effective masks are compared, so a request that differs only in bits the environment
        // removes is accepted. With an environment mask of 0x3, a fixed 0x3 and a requested 0x7
        // both come to 0x3.
        if (effective(fixed) != effective(p.allowed_backends)) {
          transcribe_log(TRANSCRIBE_LOG_ERROR,
                         "transcribe_init_backends_ex: allowed-backend mask is already fixed at "
                         "0x%08x (backends were registered earlier in this process); cannot "
                         "change it to 0x%08x",
                         effective(fixed), effective(p.allowed_backends));
          return TRANSCRIBE_ERR_BACKEND;
        }
        break;
      }
      // The new value carries no flag, so a later call may still replace it until the filter is
      // consulted. On failure, which the weak form may also report without cause, current is
      // reloaded and the loop checks the flag again.
      if (g_state.compare_exchange_weak(current, p.allowed_backends, std::memory_order_acq_rel)) {
        break;
      }
    }
    if (p.module_dir != nullptr) {
      transcribe_status st = transcribe::transcribe_init_backends(p.module_dir);
      if (st != TRANSCRIBE_OK) return st;
    }
    // Listing the devices runs the built-ins through the filter, so the mask is normally closed
    // from here on, even without a module directory.
    if (registered_devices().empty()) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "transcribe_init_backends_ex: no compute devices registered (allowed-backend "
                     "mask 0x%08x)",
                     transcribe_allowed_backends());
      return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
  }));
}

// Reports the mask after the environment has narrowed it. Until the mask is fixed, a later
// transcribe_init_backends_ex can still change the answer.
uint32_t transcribe_allowed_backends(void) {
  return contain_value("transcribe_allowed_backends", uint32_t{1}, [] {
    return effective(static_cast<uint32_t>(g_state.load(std::memory_order_acquire)));
  });
}

size_t transcribe_device_count(void) {
  return contain_value("transcribe_device_count", size_t{0},
                       [] { return registered_devices().size(); });
}

// Each call indexes a new snapshot, so an index matches an earlier count only if no modules were
// loaded in between. Out-of-range indices give null.
transcribe_device transcribe_device_get(int32_t index) {
  return contain_value("transcribe_device_get", transcribe_device{nullptr}, [&]() -> transcribe_device {
    if (index < 0) return nullptr;
    auto devices = registered_devices();
    if (static_cast<size_t>(index) >= devices.size()) return nullptr;
    return devices[static_cast<size_t>(index)];
  });
}

// The record's size is checked before any work, and the handle before ggml is queried. The record
// is written only at the very end, so each error return leaves it as it was.
transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* out) {
  return contain("transcribe_device_get_info", [&]() -> transcribe_status {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (out->struct_size < kMinDeviceInfo) return TRANSCRIBE_ERR_BAD_STRUCT;
    if (device == nullptr || !device_is_registered(device)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    int32_t kind = device_kind(device);
    auto present = [](const char* s) { return s != nullptr && s[0] != '\0'; };
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    const char* name = ggml_backend_dev_name(device);
    // Falls from the device's name to the one in its properties and then to the kind's name, so
    // the field is never null or empty. The description may end up empty, but not null.
    info.name = present(name) ? name : present(props.name) ? props.name : device_kind_name(kind);
    const char* desc = ggml_backend_dev_description(device);
    info.description = present(desc) ? desc : present(props.description) ? props.description : "";
    info.kind = device_kind_name(kind);
    info.device_id = props.device_id;
    info.memory_total = props.memory_total;
    info.memory_free = props.memory_free;
    // Types 0 to 3 pass through unchanged; a higher value is reported as 1.
    info.device_type = static_cast<int32_t>(props.type) < 4 ? static_cast<int32_t>(props.type) : 1;
    write_output_record(out, info);
    return TRANSCRIBE_OK;
  });
}

// Returns null for a model without a back end, and also when its device is not among the
// registered ones, so a non-null result is accepted by transcribe_device_get_info.
transcribe_device transcribe_model_device(const transcribe_model* model) {
  return contain_value("transcribe_model_device", transcribe_device{nullptr}, [&]() -> transcribe_device {
    if (model == nullptr || model->backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->backend);
    return device_is_registered(dev) ? dev : nullptr;
  });
}

}  // extern "C"
