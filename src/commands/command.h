#pragma once
// One command: its description for the bindings and its handler for the dispatcher, made from
// one declaration so the two can never disagree.
//
//   make_command("change_audio_feedback_setting", Mode::Sync, "",
//                [](AppContext& app, bool enabled) -> Status { ... },
//                arg<bool>("enabled"));
//
// The handler extracts the parameters in declaration order (payload arguments by their
// camelCase key, managed objects by type), stops at the first failure with its error text,
// runs the body and answers with the encoded result. The body's return type decides the
// result shape: void (nothing, answered null), Status (unit or error), Result<T> (T or error),
// any other T (a plain value).

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/call.h"
#include "commands/type_expr.h"
#include "commands/wire.h"
#include "utils/result.h"

namespace velto::commands {

enum class Mode { Sync, Async };

struct ResultShape {
  enum class Kind { Nothing, Value, ResultOrError };
  Kind kind = Kind::Nothing;
  TypeExpr ok;     // Value, ResultOrError
  TypeExpr error;  // ResultOrError: always string here
};

struct ArgumentDescription {
  std::string name;  // snake_case, as described
  TypeExpr type;
};

struct CommandDescription {
  std::string name;
  std::vector<ArgumentDescription> arguments;
  ResultShape result;
  std::string documentation;  // every line begins with one blank; empty for most commands
  std::optional<std::string> deprecation;
  bool async = false;
};

struct CommandDefinition {
  std::string name;
  bool async = false;
  std::function<CommandDescription(TypeRegistry&)> describe;
  // Steps 1 to 3 of a call: extract, run, answer. Answers the call exactly once.
  std::function<void(CommandCall&)> run;
};

// A payload argument decoded from the key `camel_case_key(name)`.
template <class T>
struct Arg {
  using value_type = T;
  std::string name;
};
template <class T>
Arg<T> arg(std::string name) {
  return Arg<T>{std::move(name)};
}

// A managed object fetched by type; `key` (camelCase) only names it in the error text.
template <class T>
struct Managed {
  using value_type = std::shared_ptr<T>;
  std::string key;
};
template <class T>
Managed<T> managed(std::string key) {
  return Managed<T>{std::move(key)};
}

// The label of the window whose page made the call ("main" for calls the back end makes itself).
// Not an argument: pages cannot choose it.
struct CallingWindow {
  using value_type = std::string;
};
inline CallingWindow calling_window() { return {}; }

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& inner);
std::string not_managed_text(const std::string& key, const std::string& command);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Steps 1 to 4 of decoding one argument; the inner error text on failure.
template <class T>
Result<T> decode_payload_arg(const Payload& payload, const std::string& key, const std::string& command) {
  if (std::holds_alternative<RawBytes>(payload))
    return make_error(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, key));
  if (key.empty()) return make_error(fmt::format("command {} has an argument with no name with a non-optional value", command));
  const auto& json = std::get<nlohmann::json>(payload);
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end()) return Wire<T>::decode(*it);
  }
  if constexpr (is_optional<T>::value) {
    return T{};
  } else {
    return make_error(fmt::format("command {} missing required key {}", command, key));
  }
}

template <class T>
bool extract(const Arg<T>& a, CommandCall& call, std::optional<T>& out, std::string& error) {
  const std::string key = camel_case_key(a.name);
  auto r = decode_payload_arg<T>(call.payload, key, call.name);
  if (!r.ok()) {
    error = invalid_args_text(key, call.name, r.error());
    return false;
  }
  out.emplace(std::move(*r));
  return true;
}

template <class T>
bool extract(const Managed<T>& m, CommandCall& call, std::optional<std::shared_ptr<T>>& out, std::string& error) {
  auto object = call.app->state.template try_get<T>();
  if (!object) {
    error = not_managed_text(m.key, call.name);
    return false;
  }
  out.emplace(std::move(object));
  return true;
}

inline bool extract(const CallingWindow&, CommandCall& call, std::optional<std::string>& out, std::string&) {
  out.emplace(call.window);
  return true;
}

template <class T>
void describe_param(const Arg<T>& a, TypeRegistry& reg, std::vector<ArgumentDescription>& out) {
  out.push_back({a.name, Wire<T>::describe(reg)});
}
template <class T>
void describe_param(const Managed<T>&, TypeRegistry&, std::vector<ArgumentDescription>&) {}
inline void describe_param(const CallingWindow&, TypeRegistry&, std::vector<ArgumentDescription>&) {}

template <class R>
struct ResultTraits {  // a plain value
  static ResultShape describe(TypeRegistry& reg) { return {ResultShape::Kind::Value, Wire<R>::describe(reg), {}}; }
  static void answer(ReplyChannel& reply, R&& r) { reply.resolve(Wire<R>::encode(r)); }
};
template <>
struct ResultTraits<Status> {
  static ResultShape describe(TypeRegistry&) {
    return {ResultShape::Kind::ResultOrError, TypeExpr::of(TypeExpr::Kind::Unit), TypeExpr::of(TypeExpr::Kind::String)};
  }
  static void answer(ReplyChannel& reply, Status&& s) {
    if (s.ok())
      reply.resolve(nullptr);
    else
      reply.reject(s.error());
  }
};
template <class T>
struct ResultTraits<Result<T>> {
  static ResultShape describe(TypeRegistry& reg) {
    return {ResultShape::Kind::ResultOrError, Wire<T>::describe(reg), TypeExpr::of(TypeExpr::Kind::String)};
  }
  static void answer(ReplyChannel& reply, Result<T>&& r) {
    if (r.ok())
      reply.resolve(Wire<T>::encode(*r));
    else
      reply.reject(r.error());
  }
};

template <class Body, class Tuple, size_t... I>
void run_call(CommandCall& call, const Body& body, const Tuple& params, std::index_sequence<I...>) {
  std::tuple<std::optional<typename std::tuple_element_t<I, Tuple>::value_type>...> values;
  std::string error;
  const bool ok = (extract(std::get<I>(params), call, std::get<I>(values), error) && ...);
  if (!ok) {
    call.reply->reject(error);
    return;
  }
  using R = std::invoke_result_t<const Body&, AppContext&, typename std::tuple_element_t<I, Tuple>::value_type&&...>;
  if constexpr (std::is_void_v<R>) {
    body(*call.app, std::move(*std::get<I>(values))...);
    call.reply->resolve(nullptr);
  } else {
    ResultTraits<R>::answer(*call.reply, body(*call.app, std::move(*std::get<I>(values))...));
  }
}

}  // namespace detail

template <class Body, class... Params>
CommandDefinition make_command(std::string name, Mode mode, std::string documentation, Body body, Params... params) {
  using R = std::invoke_result_t<const Body&, AppContext&, typename Params::value_type&&...>;
  CommandDefinition def;
  def.name = name;
  def.async = mode == Mode::Async;
  auto param_tuple = std::make_tuple(params...);
  def.describe = [name, mode, documentation, param_tuple](TypeRegistry& reg) {
    CommandDescription d;
    d.name = name;
    std::apply([&](const auto&... p) { (detail::describe_param(p, reg, d.arguments), ...); }, param_tuple);
    if constexpr (std::is_void_v<R>) {
      d.result = ResultShape{};
    } else {
      d.result = detail::ResultTraits<R>::describe(reg);
    }
    d.documentation = documentation;
    d.async = mode == Mode::Async;
    return d;
  };
  def.run = [body = std::move(body), param_tuple](CommandCall& call) {
    detail::run_call(call, body, param_tuple, std::index_sequence_for<Params...>{});
  };
  return def;
}

}  // namespace velto::commands
