#pragma once
// The three typed events of the front-end contract, their payload types, the registry that
// maps a payload type to its event name, and the one emit path of typed events.
//
// Start-up: `describe_events` adds the events to the bindings; `mount_typed_events` records them
// in the application's TypedEventRegistry before any window or manager exists. After that any
// thread may `emit_typed_event`.

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "commands/bindings/history_types.h"
#include "commands/call.h"
#include "commands/wire.h"

namespace velto::commands {

// Live transcription snapshot of a streaming dictation.
struct StreamTextEvent {
  std::string committed;  // append-only prefix
  std::string tentative;  // suffix the model may still rewrite
};

enum class StreamPhase { Listening, Working };
enum class StreamWorkKind { Transcribing, Polishing };

struct StreamPhaseEvent {
  StreamPhase phase = StreamPhase::Working;
  std::optional<StreamWorkKind> kind;  // present only while working
};

template <>
struct Wire<StreamTextEvent> {
  static ojson encode(const StreamTextEvent& e);
  static TypeExpr describe(TypeRegistry& reg);
};
template <>
struct Wire<StreamPhaseEvent> {
  static ojson encode(const StreamPhaseEvent& e);
  static TypeExpr describe(TypeRegistry& reg);
};

struct EventDescription {
  std::string name;  // bare, as emitted
  TypeExpr payload;  // a reference by name
};

// Registers the payload types and lists the events in name order.
std::vector<EventDescription> describe_events(TypeRegistry& reg);

// Payload type name -> event name. Written once at set-up, read by every emit.
class TypedEventRegistry {
 public:
  void record(const std::string& payload_type, const std::string& event_name);
  std::optional<std::string> event_for(const std::string& payload_type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> events_;  // guarded by mu_
};

// Fetches (or creates and registers) the application's TypedEventRegistry and records the
// three events in it, with no prefix.
void mount_typed_events(AppContext& app);

template <class P>
struct TypedEventName;
template <>
struct TypedEventName<history::HistoryUpdatePayload> {
  static constexpr const char* type = "HistoryUpdatePayload";
};
template <>
struct TypedEventName<StreamTextEvent> {
  static constexpr const char* type = "StreamTextEvent";
};
template <>
struct TypedEventName<StreamPhaseEvent> {
  static constexpr const char* type = "StreamPhaseEvent";
};

// Emits the payload under its registered event name to every window. Emitting an event that
// was never mounted is a programming error, reported as an error here rather than a crash.
template <class P>
Status emit_typed_event(AppContext& app, const P& payload) {
  auto registry = app.state.try_get<TypedEventRegistry>();
  if (!registry) return make_error("typed events are not mounted");
  auto name = registry->event_for(TypedEventName<P>::type);
  if (!name) return make_error(std::string("no event registered for ") + TypedEventName<P>::type);
  app.emitter->emit(*name, nlohmann::json::parse(Wire<P>::encode(payload).dump()));
  return {};
}

}  // namespace velto::commands
