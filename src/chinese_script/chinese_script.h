#pragma once
// Rewrites Chinese text into the script the user chose, with the regional standard of the spoken
// variety: Taiwan for Mandarin, Hong Kong for Cantonese.
//
// The four OpenCC converters are created lazily, once per process, and shared read-only by every
// thread afterwards. A converter that fails to load is remembered as unavailable and never
// retried; conversions with it return their input unchanged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/enums.h"

namespace velto::chinese_script {

enum class ChineseVariant { Mandarin, Cantonese };

// "zh" -> Mandarin, "yue" -> Cantonese, looking only at the part before the first '-' or '_'
// (ASCII case folded). Anything else, including "", "zho" and "cmn": nothing.
std::optional<ChineseVariant> chinese_variant_for_language(std::string_view code);

// The OpenCC configuration name used for a target script and variant ("s2tw", "tw2sp", ...);
// empty for AsTranscribed.
std::string_view opencc_config_for(settings::ChineseScript script, bool cantonese);

// A copy of `text` in `script`; never fails. AsTranscribed, or an unavailable converter, gives
// the text back unchanged. Any thread.
std::string convert_chinese_script(std::string_view text, bool cantonese, settings::ChineseScript script);

// A set of four lazily created converters. The process-wide one behind convert_chinese_script
// opens the named configurations; tests may map names elsewhere to exercise failures.
class ConverterSet {
 public:
  // Maps a configuration name ("s2tw") to what OpenCC opens ("s2tw.json").
  using ConfigResolver = std::function<std::string(std::string_view)>;
  explicit ConverterSet(ConfigResolver resolver);
  ~ConverterSet();
  ConverterSet(const ConverterSet&) = delete;
  ConverterSet& operator=(const ConverterSet&) = delete;

  std::string convert(std::string_view text, bool cantonese, settings::ChineseScript script);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace velto::chinese_script
