#pragma once
// Names for value-parameterised tests made from their cases' descriptions. Without one, the test
// list names a case by the bytes of its record, which hold addresses and padding and so change
// from one build to the next.

#include <string>
#include <string_view>

namespace velto::engine_testing {

// The description's ASCII letters and digits, with every other run of characters as one
// underscore: "model's own" → "model_s_own".
inline std::string case_name(std::string_view what) {
  std::string name;
  for (const char ch : what) {
    const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (kept) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// The name generator for cases that carry their description in `what`.
struct CaseWhatName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.param.what);
  }
};

}  // namespace velto::engine_testing
