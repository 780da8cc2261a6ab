/*
 * Defines the typed events: how two of the payloads are encoded as JSON, how they are described
 * for the generated client, and which event name belongs to which payload type. One table,
 * event_entries, feeds both sides: describe_events turns it into descriptions, and
 * mount_typed_events records it in the application state for lookup by payload type. An encode
 * function and its describe function must agree on keys and values, since the client trusts the
 * description.
 */
#include "commands/bindings/events.h"

#include <functional>
#include <mutex>

namespace velto::commands {
namespace {
using K = TypeExpr::Kind;

// Registers the type on first use and returns it; the strings must match those written by the
// encoder of StreamPhaseEvent.
TypeExpr describe_stream_phase(TypeRegistry& reg) {
  return reg.ensure("StreamPhase", [](TypeRegistry&) {
    return unit_enum_type(
        "StreamPhase", {"src/managers/transcription", 71, 69},
        doc_text({"Phase of the streaming overlay card, emitted to drive its UI state."}),
        {{"listening", doc_text({"Receiving audio or live text, or waiting for the stream to begin. The back",
                                 "end never sends it: the card starts here and only the change away is sent."})},
         {"working", doc_text({"Finalizing or post-processing \u2014 show a spinner."})}});
  });
}

TypeExpr describe_stream_work_kind(TypeRegistry& reg) {
  return reg.ensure("StreamWorkKind", [](TypeRegistry&) {
    return unit_enum_type("StreamWorkKind", {"src/managers/transcription", 83, 69},
                          doc_text({"Semantic kind of \"working\" phase, used to localize the spinner label."}),
                          {{"transcribing", ""}, {"polishing", ""}});
  });
}

// The events in insertion order; described in name order.
struct EventEntry {
  const char* name;
  // Key under which mount_typed_events records the event name.
  const char* payload_type;
  std::function<TypeExpr(TypeRegistry&)> describe;
};
// Built once on the first call and kept until the program ends, so pointers to its entries stay
// valid.
const std::vector<EventEntry>& event_entries() {
  static const std::vector<EventEntry> entries = {
      {"history-update-payload", "HistoryUpdatePayload", Wire<history::HistoryUpdatePayload>::describe},
      {"stream-text-event", "StreamTextEvent", Wire<StreamTextEvent>::describe},
      {"stream-phase-event", "StreamPhaseEvent", Wire<StreamPhaseEvent>::describe},
  };
  return entries;
}

}  // namespace

ojson Wire<StreamTextEvent>::encode(const StreamTextEvent& e) {
  ojson o;
  o["committed"] = e.committed;
  o["tentative"] = e.tentative;
  return o;
}

TypeExpr Wire<StreamTextEvent>::describe(TypeRegistry& reg) {
  return reg.ensure("StreamTextEvent", [](TypeRegistry&) {
    return record_type("StreamTextEvent", {"src/managers/transcription", 64, 48},
                       doc_text({"Live transcription snapshot emitted to the overlay during a streaming run.",
                                 "`committed` is the append-only, flicker-free prefix; `tentative` is the",
                                 "volatile suffix the model may still rewrite."}),
                       {{"committed", TypeExpr::of(K::String), false, ""},
                        {"tentative", TypeExpr::of(K::String), false, ""}});
  });
}

ojson Wire<StreamPhaseEvent>::encode(const StreamPhaseEvent& e) {
  ojson o;
  // Any phase other than Working is written as "listening".
  o["phase"] = e.phase == StreamPhase::Working ? "working" : "listening";
  // Without a kind the key is still written, as null. Working with Polishing gives {"phase":
  // "working", "kind": "polishing"}.
  if (e.kind)
    o["kind"] = *e.kind == StreamWorkKind::Transcribing ? "transcribing" : "polishing";
  else
    o["kind"] = nullptr;
  return o;
}

// Describing the fields registers StreamPhase and StreamWorkKind too, so callers need not do it.
TypeExpr Wire<StreamPhaseEvent>::describe(TypeRegistry& reg) {
  return reg.ensure("StreamPhaseEvent", [](TypeRegistry& r) {
    return record_type("StreamPhaseEvent", {"src/managers/transcription", 91, 48},
                       doc_text({"Emitted to switch the streaming overlay to a working spinner."}),
                       {{"phase", describe_stream_phase(r), false, ""},
                        {"kind", TypeExpr::nullable(describe_stream_work_kind(r)), true,
                         doc_text({"Present only when `phase` is `Working`."})}});
  });
}

std::vector<EventDescription> describe_events(TypeRegistry& reg) {
  // The map sorts by name, so the phase event comes before the text event although the table lists
  // it last. Types enter the registry in that same order.
  std::map<std::string, const EventEntry*> by_name;
  for (const auto& e : event_entries()) {
    // Two events under one name would make one of them unreachable.
    if (!by_name.emplace(e.name, &e).second) std::abort();
  }
  std::vector<EventDescription> out;
  for (const auto& [name, e] : by_name) out.push_back({name, e->describe(reg)});
  return out;
}

// Takes the lock exclusively; a second record for the same payload type replaces the first.
void TypedEventRegistry::record(const std::string& payload_type, const std::string& event_name) {
  std::unique_lock lock(mu_);
  events_[payload_type] = event_name;
}

// Readers share the lock. The name is returned as a copy, so it stays valid after the lock is
// released.
std::optional<std::string> TypedEventRegistry::event_for(const std::string& payload_type) const {
  std::shared_lock lock(mu_);
  auto it = events_.find(payload_type);
  if (it == events_.end()) return std::nullopt;
  return it->second;
}

void mount_typed_events(AppContext& app) {
  app.state.manage(std::make_shared<TypedEventRegistry>());
  // Read back from the state, so the names go into the instance that later lookups get.
  auto registry = app.state.try_get<TypedEventRegistry>();
  for (const auto& e : event_entries()) registry->record(e.payload_type, e.name);
}

}  // namespace velto::commands
