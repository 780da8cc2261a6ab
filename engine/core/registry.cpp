// The architecture registry: the nineteen families in lookup order.

#include <atomic>
#include <cstring>

#include "engine/core/arch_ops.h"

namespace transcribe::parakeet { extern const transcribe_arch_ops kParakeetOps; }
namespace transcribe::whisper { extern const transcribe_arch_ops kWhisperOps; }
namespace transcribe::gigaam { extern const transcribe_arch_ops kGigaamOps; }
namespace transcribe::sensevoice { extern const transcribe_arch_ops kSenseVoiceOps; }
namespace transcribe::granite5_ctc { extern const transcribe_arch_ops kGranite5CtcOps; }
namespace transcribe::medasr { extern const transcribe_arch_ops kMedAsrOps; }
namespace transcribe::moonshine { extern const transcribe_arch_ops kMoonshineOps; }
namespace transcribe::qwen3_asr { extern const transcribe_arch_ops kQwen3AsrOps; }
namespace transcribe::voxtral_realtime { extern const transcribe_arch_ops kVoxtralRealtimeOps; }
namespace transcribe::canary_qwen { extern const transcribe_arch_ops kCanaryQwenOps; }
namespace transcribe::voxtral { extern const transcribe_arch_ops kVoxtralOps; }
namespace transcribe::moonshine_streaming { extern const transcribe_arch_ops kMoonshineStreamingOps; }
namespace transcribe::canary { extern const transcribe_arch_ops kCanaryOps; }
namespace transcribe::cohere { extern const transcribe_arch_ops kCohereOps; }
namespace transcribe::sortformer { extern const transcribe_arch_ops kSortformerOps; }
namespace transcribe::granite { extern const transcribe_arch_ops kGraniteOps; }
namespace transcribe::granite_nar { extern const transcribe_arch_ops kGraniteNarOps; }
namespace transcribe::funasr_nano { extern const transcribe_arch_ops kFunasrNanoOps; }
namespace transcribe::moss { extern const transcribe_arch_ops kMossOps; }

namespace {

// These aliases bind only to addresses, which are constant expressions for objects with static
// storage, so the table below can be constexpr. It then does not depend on the order in which
// other translation units initialise their globals.
constexpr const transcribe_arch_ops& kParakeet = transcribe::parakeet::kParakeetOps;
constexpr const transcribe_arch_ops& kCohere = transcribe::cohere::kCohereOps;
constexpr const transcribe_arch_ops& kCanary = transcribe::canary::kCanaryOps;
constexpr const transcribe_arch_ops& kQwen3Asr = transcribe::qwen3_asr::kQwen3AsrOps;
constexpr const transcribe_arch_ops& kVoxtral = transcribe::voxtral::kVoxtralOps;
constexpr const transcribe_arch_ops& kVoxtralRealtime = transcribe::voxtral_realtime::kVoxtralRealtimeOps;
constexpr const transcribe_arch_ops& kCanaryQwen = transcribe::canary_qwen::kCanaryQwenOps;
constexpr const transcribe_arch_ops& kWhisper = transcribe::whisper::kWhisperOps;
constexpr const transcribe_arch_ops& kMoonshine = transcribe::moonshine::kMoonshineOps;
constexpr const transcribe_arch_ops& kMoonshineStreaming = transcribe::moonshine_streaming::kMoonshineStreamingOps;
constexpr const transcribe_arch_ops& kSenseVoice = transcribe::sensevoice::kSenseVoiceOps;
constexpr const transcribe_arch_ops& kFunasrNano = transcribe::funasr_nano::kFunasrNanoOps;
constexpr const transcribe_arch_ops& kGigaam = transcribe::gigaam::kGigaamOps;
constexpr const transcribe_arch_ops& kGranite = transcribe::granite::kGraniteOps;
constexpr const transcribe_arch_ops& kGraniteNar = transcribe::granite_nar::kGraniteNarOps;
constexpr const transcribe_arch_ops& kMedasr = transcribe::medasr::kMedAsrOps;
constexpr const transcribe_arch_ops& kMoss = transcribe::moss::kMossOps;
constexpr const transcribe_arch_ops& kSortformer = transcribe::sortformer::kSortformerOps;
constexpr const transcribe_arch_ops& kGranite5Ctc = transcribe::granite5_ctc::kGranite5CtcOps;

// Position decides the search order and the first match wins, so of two entries with the same name
// the later one would be unreachable.
constexpr const transcribe_arch_ops* kRegistry[] = {
    &kParakeet,  &kCohere,    &kCanary,    &kQwen3Asr,          &kVoxtral,
    &kVoxtralRealtime, &kCanaryQwen, &kWhisper, &kMoonshine, &kMoonshineStreaming,
    &kSenseVoice, &kFunasrNano, &kGigaam,  &kGranite,           &kGraniteNar,
    &kMedasr,    &kMoss,      &kSortformer, &kGranite5Ctc,
};
// Adding or removing a family means changing its declaration, alias, table entry and this count
// together; the build stops when the count and the table disagree.
static_assert(std::size(kRegistry) == 19);

// One slot for a family registered at run time; null means there is none. The pointer is borrowed,
// so nothing here frees it.
std::atomic<const transcribe_arch_ops*> g_extra{nullptr};

}  // namespace

// Names are compared exactly, including case. A null or unknown name gives null.
const transcribe_arch_ops* transcribe_find_arch(const char* name) {
  if (name == nullptr) return nullptr;
  // The built-in table is searched before the extra slot, so an extra family cannot replace a
  // built-in one of the same name. Built-in names go to strcmp without a null test, so each entry
  // needs one.
  for (const transcribe_arch_ops* ops : kRegistry) {
    if (std::strcmp(ops->name, name) == 0) return ops;
  }
  // Acquire pairs with the release store in set_extra_arch: a thread that sees the new pointer
  // also sees the fields filled in before it was published.
  const transcribe_arch_ops* extra = g_extra.load(std::memory_order_acquire);
  if (extra != nullptr && extra->name != nullptr && std::strcmp(extra->name, name) == 0) return extra;
  return nullptr;
}

namespace transcribe::internal {
// Replaces whatever was in the slot; null empties it. A lookup on another thread may still hold
// the old pointer, so the old object has to outlive such users.
void set_extra_arch(const transcribe_arch_ops* ops) { g_extra.store(ops, std::memory_order_release); }
}  // namespace transcribe::internal
