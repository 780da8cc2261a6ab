#pragma once
// A record of the front-end contract declared once: its name, source location, documentation
// and fields, each field a member with its wire type. The JSON encoder and the bindings
// description are both made from that one declaration, so the keys the back end writes are
// always the described fields, in the described order.
//
//   const Record<CustomSounds>& record() {
//     static const Record<CustomSounds> r("CustomSounds", {"src/commands/audio", 17, 21}, "",
//                                         {member("start", &CustomSounds::start),
//                                          member("stop", &CustomSounds::stop)});
//     return r;
//   }

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/wire.h"

namespace velto::commands {

template <class T>
struct RecordField {
  std::string name;
  std::string documentation;
  std::function<ojson(const T&)> encode;
  std::function<TypeExpr(TypeRegistry&)> describe;
};

// A field whose member travels as the wire type W (a conversion from the member's type): an
// unsigned count described as `usize`, a duration kept unsigned but described as `i64`.
// A tag type such as Usize is an aggregate: clang builds it only from braces.
template <class W, class M>
W wire_value(const M& member) {
  if constexpr (std::is_aggregate_v<W>)
    return W{member};
  else
    return static_cast<W>(member);
}

template <class W, class T, class M>
RecordField<T> member_as(std::string name, M T::*field, std::string documentation = "") {
  return RecordField<T>{std::move(name), std::move(documentation),
                        [field](const T& value) { return Wire<W>::encode(wire_value<W>(value.*field)); },
                        [](TypeRegistry& reg) { return Wire<W>::describe(reg); }};
}

template <class T, class M>
RecordField<T> member(std::string name, M T::*field, std::string documentation = "") {
  return member_as<M>(std::move(name), field, std::move(documentation));
}

template <class T>
class Record {
 public:
  Record(std::string name, SourceLocation location, std::string documentation, std::vector<RecordField<T>> fields)
      : name_(std::move(name)),
        location_(std::move(location)),
        documentation_(std::move(documentation)),
        fields_(std::move(fields)) {}

  ojson encode(const T& value) const {
    ojson o = ojson::object();
    for (const auto& f : fields_) o[f.name] = f.encode(value);
    return o;
  }

  TypeExpr describe(TypeRegistry& reg) const {
    return reg.ensure(name_, [this](TypeRegistry& r) {
      std::vector<FieldDescription> fields;
      for (const auto& f : fields_) fields.push_back(FieldDescription{f.name, f.describe(r), false, f.documentation});
      return record_type(name_, location_, documentation_, std::move(fields));
    });
  }

 private:
  std::string name_;
  SourceLocation location_;
  std::string documentation_;
  std::vector<RecordField<T>> fields_;
};

}  // namespace velto::commands
