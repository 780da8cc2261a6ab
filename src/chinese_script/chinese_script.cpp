/*
 * Converts Chinese text between scripts through OpenCC. ConverterSet::convert picks one of four
 * slots by target script and variety, opens that slot's converter on first need, and then passes
 * the cleaned text through it piece by piece. A slot's once flag orders the single write of its
 * handle before the reads, so conversions need no lock. convert_chinese_script sends callers to
 * one process-wide set.
 */
#include "chinese_script/chinese_script.h"

#include <opencc/opencc.h>

#include <array>
#include <mutex>

#include "logging/log.h"
#include "utils/utf8.h"

namespace velto::chinese_script {
namespace {

constexpr const char* kTarget = "nodra_app_lib::chinese_script";

// opencc_open reports failure with the pointer value -1, not null, so a null check would miss it.
opencc_t invalid_handle() { return reinterpret_cast<opencc_t>(-1); }

// Slots 0 and 1 are for Simplified, 2 and 3 for Traditional, the odd ones for Cantonese.
// AsTranscribed would land on a Traditional slot, so convert() returns before it gets here.
int slot_for(settings::ChineseScript script, bool cantonese) {
  int base = script == settings::ChineseScript::Simplified ? 0 : 2;
  return base + (cantonese ? 1 : 0);
}

}  // namespace

std::optional<ChineseVariant> chinese_variant_for_language(std::string_view code) {
  // Without a separator `cut` is npos and the whole code is taken. "ZH_tw" gives "zh"; "-zh" gives
  // an empty part, which matches nothing.
  auto cut = code.find_first_of("-_");
  std::string primary(code.substr(0, cut));
  for (auto& c : primary)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (primary == "zh") return ChineseVariant::Mandarin;
  if (primary == "yue") return ChineseVariant::Cantonese;
  return std::nullopt;
}

std::string_view opencc_config_for(settings::ChineseScript script, bool cantonese) {
  switch (script) {
    case settings::ChineseScript::Simplified:
      return cantonese ? "hk2s" : "tw2sp";
    case settings::ChineseScript::Traditional:
      return cantonese ? "s2hk" : "s2tw";
    case settings::ChineseScript::AsTranscribed:
      break;
  }
  return {};
}

struct ConverterSet::Impl {
  struct Slot {
    std::once_flag once;
    opencc_t handle = invalid_handle();  // written once inside `once`, read-only afterwards
  };
  ConfigResolver resolver;
  std::array<Slot, 4> slots;
};

ConverterSet::ConverterSet(ConfigResolver resolver) : impl_(new Impl) { impl_->resolver = std::move(resolver); }

ConverterSet::~ConverterSet() {
  // Slots that were never used or failed to open still hold the invalid handle, which must not be
  // closed. No other thread may be converting by now.
  for (auto& s : impl_->slots)
    if (s.handle != invalid_handle()) opencc_close(s.handle);
  delete impl_;
}

std::string ConverterSet::convert(std::string_view text, bool cantonese, settings::ChineseScript script) {
  if (script == settings::ChineseScript::AsTranscribed) return std::string(text);
  auto& slot = impl_->slots[slot_for(script, cantonese)];
  // Other threads that need this slot wait here until the first one is done. Returning after a
  // failed open still completes the flag, so the failure is logged once and the open is not tried
  // again.
  std::call_once(slot.once, [&] {
    std::string config = impl_->resolver(opencc_config_for(script, cantonese));
    opencc_t h = opencc_open(config.c_str());
    if (h == invalid_handle()) {
      const char* err = opencc_error();
      log::error(kTarget, "Failed to initialize OpenCC converter: {}. Keeping the original script.",
                 err ? err : "unknown error");
      return;
    }
    slot.handle = h;
  });
  if (slot.handle == invalid_handle()) return std::string(text);
  // OpenCC trusts its input to be well-formed UTF-8 and reads past the end of a truncated
  // sequence, so ill-formed bytes become U+FFFD before it sees them.
  std::string input = utf8_lossy(text);
  // The converter hands back a NUL-terminated text, so pieces between NULs go one at a time.
  std::string result;
  size_t pos = 0;
  for (;;) {
    // "这里", NUL, "软件" is 13 bytes: the NUL is found at 6, bytes 0 to 5 are converted, and the next
    // round starts at 7.
    size_t nul = input.find('\0', pos);
    std::string_view piece(input.data() + pos, (nul == std::string::npos ? input.size() : nul) - pos);
    if (!piece.empty()) {
      char* out = opencc_convert_utf8(slot.handle, piece.data(), piece.size());
      if (out == nullptr) {
        // A piece that OpenCC cannot convert stays in its original script; the others are still
        // converted.
        result.append(piece);
      } else {
        result += out;
        // OpenCC allocated this text, so it has to be released by OpenCC's own function.
        opencc_convert_utf8_free(out);
      }
    }
    // Leaving before the NUL is appended keeps the result from gaining one at its end. A NUL that
    // ends the input is kept, followed by one empty piece.
    if (nul == std::string::npos) break;
    result.push_back('\0');
    pos = nul + 1;
  }
  return result;
}

std::string convert_chinese_script(std::string_view text, bool cantonese, settings::ChineseScript script) {
  // Lives for the whole process; never destroyed so late callers on other threads stay safe.
  static ConverterSet* converters =
      new ConverterSet([](std::string_view name) { return std::string(name) + ".json"; });
  return converters->convert(text, cantonese, script);
}

}  // namespace velto::chinese_script
