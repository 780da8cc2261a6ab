// Back-end mask, device listing and choice on a CPU-only build.

#include <sched.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/include/transcribe.h"
#include "engine/testing/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::LogCapture;

// The text goes in as an argument, so one process can try many values even though the allowed mask
// itself is fixed once per process.
TEST(BackendMask, EnvironmentValues) {
  struct Case {
    const char* value;
    uint32_t mask;
    const char* warning;  // substring, or "" for none
  };
  // Each name contributes one bit: " CPU ,Metal\tvulkan" gives 1 + 2 + 4 = 0x7, so case is ignored
  // and spaces, commas and tabs all separate. Null and "" allow everything, but ",," holds
  // separators without a name and gives 0. The warning can list more than the returned mask holds:
  // "cuda metal nope" returns 0xA (2 + 8), yet the text also names cpu, which is added when the
  // effective mask is formed.
  const Case cases[] = {
      {nullptr, 0xFFFFFFFFu, ""},
      {"", 0xFFFFFFFFu, ""},
      {" CPU ,Metal\tvulkan", 0x7u, ""},
      {"cuda", 0x8u, ""},
      {"rocm,other", 0x80000010u, ""},
      {"ALL", 0xFFFFFFFFu, ""},
      {",,", 0u, ""},
      {"cpu,bogus", 0x1u,
       "TRANSCRIBE_BACKENDS='cpu,bogus': unknown backend name(s) ignored; it now allows: cpu (valid: cpu, metal, "
       "vulkan, cuda, rocm, other, all)"},
      {"cuda metal nope", 0xAu, "it now allows: cpu, metal, cuda ("},
      {"all junk", 0xFFFFFFFFu, "it now allows: all ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    std::string warning;
    EXPECT_EQ(parse_backend_mask(c.value, &warning), c.mask);
    // An empty expectation needs an exact comparison, because find("") succeeds at position 0 of
    // any string and would let an unwanted warning pass.
    if (c.warning[0] == '\0') {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    }
  }
}

// Two mappings that must tolerate spelling. Mask names ignore case, several names share a bit
// (BLAS and zendnn count as cpu, hip as rocm), and null or a stranger falls to the top bit. For
// classification the device type decides CPU and ACCEL, while a GPU or integrated GPU is sorted by
// its registry name, with a trailing number as in Vulkan0 accepted. OpenCL matches no family and
// becomes the general GPU kind.
TEST(BackendMask, RegistryNamesAndDeviceKinds) {
  EXPECT_EQ(backend_name_bit("cpu"), 1u);
  EXPECT_EQ(backend_name_bit("BLAS"), 1u);
  EXPECT_EQ(backend_name_bit("zendnn"), 1u);
  EXPECT_EQ(backend_name_bit("metal"), 2u);
  EXPECT_EQ(backend_name_bit("hip"), 16u);
  EXPECT_EQ(backend_name_bit("external"), 0x80000000u);
  EXPECT_EQ(backend_name_bit(nullptr), 0x80000000u);

  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_CPU, "CPU"), kKindCpu);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS"), kKindAccel);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0"), kKindMetal);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal"), kKindMetal);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0"), kKindVulkan);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA"), kKindCuda);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm"), kKindRocm);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL0"), kKindSycl);
  EXPECT_EQ(classify_device(GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL"), kKindGpu);
  EXPECT_STREQ(device_kind_name(kKindGpu), "gpu");
  EXPECT_STREQ(device_kind_name(42), "unknown");
}

TEST(Backends, TheCpuIsTheOnlyDevice) {
  ASSERT_EQ(transcribe_init_backends_default(), TRANSCRIBE_OK);
  ASSERT_GE(transcribe_device_count(), 1u);
  // Both indexes lie just outside the valid range 0 to count - 1, and each must give null instead
  // of a neighbouring device.
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(static_cast<int32_t>(transcribe_device_count())), nullptr);
  transcribe_device dev = transcribe_device_get(0);
  ASSERT_NE(dev, nullptr);
  transcribe_device_info info;
  // The structure is initialised before it is filled, and its struct_size must still equal sizeof
  // info after the call.
  transcribe_device_info_init(&info);
  ASSERT_EQ(transcribe_device_get_info(dev, &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.kind, "cpu");
  EXPECT_EQ(info.device_type, TRANSCRIBE_DEVICE_TYPE_CPU);
  EXPECT_NE(info.name, nullptr);
  EXPECT_GT(std::strlen(info.name), 0u);
  EXPECT_EQ(info.struct_size, sizeof info);
  EXPECT_EQ(transcribe_allowed_backends() & 1u, 1u);
  // A pointer that is not a registered device.
  int junk = 0;
  // The address is non-null but belongs to a local int, so the call has to answer with an error
  // instead of treating it as a device.
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device>(&junk), &info),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Works whether or not an earlier test in this process already listed devices, since listing again
// leaves a fixed mask as it is. It relies on TRANSCRIBE_BACKENDS not narrowing the mask, because
// the expected message quotes 0xffffffff.
TEST(Backends, MaskIsFixedOnceDevicesWereListed) {
  LogCapture log;
  ASSERT_GE(transcribe_device_count(), 1u);  // fixes the mask at "all"
  transcribe_backend_init_params p;
  transcribe_backend_init_params_init(&p);
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_OK);  // same effective mask
  // Bit 1 alone is the cpu, so the effective mask would become 0x00000001. That differs from the
  // fixed one and is refused, whereas the default parameters above led to the same mask and were
  // accepted.
  p.allowed_backends = 1;
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log.contains("transcribe_init_backends_ex: allowed-backend mask is already fixed at 0xffffffff",
                           TRANSCRIBE_LOG_ERROR))
      << log.dump();
  EXPECT_TRUE(log.contains("cannot change it to 0x00000001"));
}

TEST(Backends, ModuleDirectories) {
  LogCapture log;
  transcribe_backend_init_params p;
  transcribe_backend_init_params_init(&p);
  // An empty string is an error, unlike the untouched default parameters, which the mask test
  // passes successfully.
  p.module_dir = "";
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  p.module_dir = "/nonexistent/velto/modules";
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(log.contains("transcribe_init_backends: /nonexistent/velto/modules is not an existing directory"));

  // An empty directory scanned twice, once through another spelling: one summary line.
  velto::testing_support::TempDir dir;
  std::string plain = dir.path().string();
  std::string other = plain + "/./";
  // The parameters hold a bare pointer into the string, so plain and other are named locals that
  // outlive the calls.
  p.module_dir = plain.c_str();
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_OK);
  p.module_dir = other.c_str();
  EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_OK);
  // Both spellings reduce to one canonical path, so the second call returns OK without scanning
  // again. The directory is freshly made for this test, which guarantees that the first call does
  // scan it.
  EXPECT_EQ(log.count("compute device(s) registered after scanning"), 1u) << log.dump();
}

TEST(Backends, SelectionByRequestAndDevice) {
  LogCapture log;
  struct Case {
    const char* what;
    int32_t request;
    bool explicit_cpu;
    transcribe_status status;
    const char* message;
  };
  // Without a device the request drives the search; with an explicit device it becomes a
  // constraint. AUTO accepts the given cpu, VULKAN contradicts it, and 9 is outside 0..6 and is
  // rejected even though the device itself is usable.
  const Case cases[] = {
      {"auto", TRANSCRIBE_BACKEND_AUTO, false, TRANSCRIBE_OK, nullptr},
      {"cpu", TRANSCRIBE_BACKEND_CPU, false, TRANSCRIBE_OK, "lbl: using cpu backend (strict)"},
      {"cpu with accel", TRANSCRIBE_BACKEND_CPU_ACCEL, false, TRANSCRIBE_OK, "lbl: using cpu backend (with accel)"},
      {"metal", TRANSCRIBE_BACKEND_METAL, false, TRANSCRIBE_ERR_BACKEND, "lbl: metal backend requested but not available"},
      {"cuda", TRANSCRIBE_BACKEND_CUDA, false, TRANSCRIBE_ERR_BACKEND, "lbl: cuda backend requested but not available"},
      {"explicit cpu", TRANSCRIBE_BACKEND_AUTO, true, TRANSCRIBE_OK, "lbl: using selected cpu device: "},
      {"explicit cpu for vulkan", TRANSCRIBE_BACKEND_VULKAN, true, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "lbl: selected cpu device does not match requested vulkan backend"},
      {"explicit device, request 9", 9, true, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "lbl: invalid transcribe_backend_request value 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops messages of the previous case, which could otherwise satisfy this case's search.
    log.clear();
    BackendSelection sel;
    ggml_backend_dev_t dev = c.explicit_cpu ? transcribe_device_get(0) : nullptr;
    EXPECT_EQ(select_compute_backend(c.request, dev, "lbl", &sel), c.status) << log.dump();
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    if (c.status == TRANSCRIBE_OK) {
      ASSERT_NE(sel.primary, nullptr);
      EXPECT_EQ(sel.primary_kind, kKindCpu);
      // One entry even for the request with accelerators, as this build has none. The cpu is then
      // both the primary and the last in scheduling order.
      ASSERT_EQ(sel.backends.size(), 1u);
      EXPECT_EQ(sel.backends.back(), sel.primary);
    } else {
      // A failed choice must leave the selection without a primary, so its destructor has no
      // half-made back end to deal with.
      EXPECT_EQ(sel.primary, nullptr);
    }
  }
}

TEST(Backends, DeviceInitFaultIsContained) {
  LogCapture log;
  // Makes device initialisation throw. The exception has to turn into a warning and a skipped
  // device; with no other cpu to fall back on, the selection then ends in an ordinary error
  // status.
  setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "*", 1);
  BackendSelection sel;
  EXPECT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "lbl", &sel), TRANSCRIBE_ERR_BACKEND);
  // Cleared straight after the call, since the environment is shared with the tests that follow in
  // this process.
  unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
  EXPECT_TRUE(log.contains("init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it",
                           TRANSCRIBE_LOG_WARN))
      << log.dump();
  EXPECT_TRUE(log.contains("lbl: failed to initialize CPU backend", TRANSCRIBE_LOG_ERROR));
}

// A session gets fresh instances of the model's devices, in the model's order; a device that
// cannot start for the session leaves it with nothing.
TEST(Backends, SessionBackendsAreTheirOwnInstancesOfTheModelsDevices) {
  BackendSelection model;
  ASSERT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "lbl", &model), TRANSCRIBE_OK);
  BackendSelection a, b;
  ASSERT_EQ(session_backends(model, "lbl", &a), TRANSCRIBE_OK);
  ASSERT_EQ(session_backends(model, "lbl", &b), TRANSCRIBE_OK);
  ASSERT_EQ(a.backends.size(), model.backends.size());
  for (size_t i = 0; i < model.backends.size(); ++i) {
    // Different instance pointers but the same device underneath: sessions a and b can compute at
    // the same time while reading the weights held in the model's buffers.
    EXPECT_NE(a.backends[i], model.backends[i]);
    EXPECT_NE(a.backends[i], b.backends[i]);
    EXPECT_EQ(ggml_backend_get_device(a.backends[i]), ggml_backend_get_device(model.backends[i]));
  }
  EXPECT_EQ(a.primary, a.backends.back());  // the CPU is this model's primary
  EXPECT_EQ(a.primary_kind, model.primary_kind);

  LogCapture log;
  setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "*", 1);
  // Reuses a while it still holds the instances from the successful call. They are released before
  // the new attempt, so after the failure a must be empty rather than keep its old back ends.
  EXPECT_EQ(session_backends(model, "lbl", &a), TRANSCRIBE_ERR_BACKEND);
  unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
  EXPECT_TRUE(a.backends.empty());
  EXPECT_EQ(a.primary, nullptr);
  EXPECT_TRUE(log.contains("lbl: failed to initialize device CPU for a session", TRANSCRIBE_LOG_ERROR)) << log.dump();
}

TEST(Backends, TeardownFaultIsContained) {
  LogCapture log;
  BackendSelection sel;
  ASSERT_EQ(select_compute_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "lbl", &sel), TRANSCRIBE_OK);
  setenv("TRANSCRIBE_TEST_TEARDOWN_THROW", "1", 1);
  // Must return normally although freeing throws inside it. The destructor calls release() once
  // more at the end of the test, by then with the fault switched off.
  sel.release();
  unsetenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
  EXPECT_TRUE(log.contains("ggml_backend_free threw during teardown (contained; resource may leak): "
                           "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection",
                           TRANSCRIBE_LOG_WARN))
      << log.dump();
}

TEST(Backends, SwitchesAndThreadCount) {
  cpu_set_t usable;
  // Pid 0 means the calling thread, so h counts the processors this thread may run on, which can
  // be fewer than the machine has.
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  const int32_t h = CPU_COUNT(&usable);
  // The default takes the free cores (thread_count_test.cpp holds its table).
  EXPECT_GE(resolve_thread_count(0), 1);
  EXPECT_LE(resolve_thread_count(0), h);
  // A negative count is handled like 0 and selects the automatic choice, while 1000 below is cut
  // down to h.
  EXPECT_GE(resolve_thread_count(-4), 1);
  EXPECT_LE(resolve_thread_count(-4), h);
  EXPECT_EQ(resolve_thread_count(1000), h);
  if (h > 1) {
    EXPECT_EQ(resolve_thread_count(1), 1);
    // Pinned to one processor (as taskset or a cpuset would), more threads would only spin.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the lowest processor already in the allowed set. Processor 0 cannot be assumed,
    // because pinning to one outside the process's cpuset fails.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &usable)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(resolve_thread_count(0), 1);
    EXPECT_EQ(resolve_thread_count(4), 1);
    // Restores the original set, or later tests on this thread would stay on one processor. The
    // checks in between use EXPECT, which does not return early, so this line is reached even when
    // they fail.
    ASSERT_EQ(sched_setaffinity(0, sizeof usable, &usable), 0);
  }

  struct Case {
    const char* no_flash;
    const char* force_flash;
    bool start;
    bool expected;
  };
  // Where a switch should act, the starting value is the opposite of the expected one, so a call
  // that did nothing would fail. "0" counts as off although the variable is set, "yes" counts as
  // on, and with both switches on the forcing one wins.
  const Case cases[] = {
      {nullptr, nullptr, true, true}, {"1", nullptr, true, false}, {"0", nullptr, true, true},
      {"1", "1", false, true},        {nullptr, "yes", false, true}, {nullptr, "0", false, false},
  };
  for (const Case& c : cases) {
    // A null entry removes the variable, so no setting carries over from the case before.
    c.no_flash ? setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1) : unsetenv("TRANSCRIBE_NO_FLASH");
    c.force_flash ? setenv("TRANSCRIBE_FORCE_FLASH", c.force_flash, 1) : unsetenv("TRANSCRIBE_FORCE_FLASH");
    bool a = c.start, b = c.start;
    apply_flash_attn_env(&a, &b);
    EXPECT_EQ(a, c.expected);
    EXPECT_EQ(b, c.expected);
  }
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
}

}  // namespace
}  // namespace transcribe

namespace transcribe {
namespace {

// The scenario of FreshProcessMasks, run at start-up of a child copy of this test program, before
// anything can have fixed the mask. Prints what went wrong and exits with 1, or exits with 0.
int fresh_process_scenario() {
  int failures = 0;
  // Counts failures and carries on, so one run reports all the broken checks; the googletest
  // macros are not used because no test is running at this point.
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("child check failed: %s\n", what);
      ++failures;
    }
  };
  LogCapture log;
  // TRANSCRIBE_BACKENDS=cuda,bogus: cpu and cuda allowed, the unknown name reported.
  check(transcribe_allowed_backends() == 0x9u, "environment mask is cpu|cuda");
  check(log.contains("TRANSCRIBE_BACKENDS='cuda,bogus': unknown backend name(s) ignored; it now allows: cpu, cuda",
                     TRANSCRIBE_LOG_ERROR),
        "unknown-name message");
  transcribe_backend_init_params p;
  transcribe_backend_init_params_init(&p);
  p.allowed_backends = TRANSCRIBE_BACKEND_BIT_CPU | TRANSCRIBE_BACKEND_BIT_METAL;
  check(transcribe_init_backends_ex(&p) == TRANSCRIBE_OK, "caller mask accepted while open");
  // The caller's mask is intersected with the environment's: (1 | 2) & (1 | 8) = 1. Metal falls
  // out because the environment lacks it, cuda because the caller does.
  check(transcribe_allowed_backends() == 0x1u, "effective mask (cpu|metal) & (cpu|cuda)");
  check(transcribe_device_count() == 1u, "only the cpu device");
  check(!backend_registration_allowed("metal"), "metal excluded");
  check(!backend_registration_allowed("cuda"), "cuda excluded");
  check(backend_registration_allowed("CPU"), "cpu allowed");
  check(log.contains("backend 'metal' not registered: excluded by allowed-backend mask", TRANSCRIBE_LOG_DEBUG),
        "exclusion reported at debug level");
  // Effective masks are compared, not the requested values: 1 & 9 = 1 matches the fixed mask
  // although the earlier request was 3. Asking for all bits gives 9 and is refused.
  p.allowed_backends = TRANSCRIBE_BACKEND_BIT_CPU;
  check(transcribe_init_backends_ex(&p) == TRANSCRIBE_OK, "same effective mask again");
  p.allowed_backends = TRANSCRIBE_BACKEND_BITS_ALL;
  check(transcribe_init_backends_ex(&p) == TRANSCRIBE_ERR_BACKEND, "another effective mask refused");
  if (failures) std::printf("%s", log.dump().c_str());
  return failures == 0 ? 0 : 1;
}

// Initialising this constant runs the scenario before main, so the child never starts googletest
// and cannot launch a further child through FreshProcessMasks. In a normal run the variable is
// absent and the constant is simply false.
[[maybe_unused]] const bool kFreshProcessChild = [] {
  if (std::getenv("VELTO_BACKEND_CHILD") != nullptr) {
    std::fflush(stdout);
    int code = fresh_process_scenario();
    // _Exit does not flush stdio buffers, so without this the failure text could be lost before
    // the parent reads it.
    std::fflush(stdout);
    std::_Exit(code);
  }
  return false;
}();

// Needs its own process because the other tests fix the mask in this one. /proc/self/exe starts
// the same program again, and both variables are in place from its start. The child's exit code
// carries the verdict, and its output is shown on failure.
TEST(Backends, FreshProcessMasks) {
  velto::testing_support::ProcessOptions options;
  options.env = {{"VELTO_BACKEND_CHILD", "1"}, {"TRANSCRIBE_BACKENDS", "cuda,bogus"}};
  auto result = velto::testing_support::run_process(
      {"/proc/self/exe"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace
}  // namespace transcribe
