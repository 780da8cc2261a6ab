#pragma once
// The `level` argument of set_log_level: a LogLevel name ("warn") or its number, 1 (trace) to
// 5 (error). Described as the LogLevel enumeration.

#include "commands/bindings/settings_types.h"

namespace velto::commands {

struct LogLevelArg {
  settings::LogLevel level = settings::LogLevel::Info;
};

template <>
struct Wire<LogLevelArg> {
  static Result<LogLevelArg> decode(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
      const bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 5
                                                   : v.get<int64_t>() >= 1 && v.get<int64_t>() <= 5;
      if (!in_range) return make_error(invalid_value(v, "1-5"));
      return LogLevelArg{static_cast<settings::LogLevel>(v.get<int64_t>() - 1)};
    }
    if (v.is_string()) {
      auto r = Wire<settings::LogLevel>::decode(v);
      if (!r.ok()) return std::move(r).take_error();
      return LogLevelArg{*r};
    }
    return make_error(invalid_type(v, "a log level name or 1-5"));
  }
  static TypeExpr describe(TypeRegistry& reg) { return Wire<settings::LogLevel>::describe(reg); }
};

}  // namespace velto::commands
