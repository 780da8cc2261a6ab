/*
 * Checks the typed events from both ends: the descriptions that go into the bindings, and the JSON
 * that reaches a recording emitter. The emit test has to mount the registry on the AppContext
 * first, since emit_typed_event looks the event name up there. Key order is checked on the
 * encoder's own output, because the emit path reparses into nlohmann::json, which sorts keys.
 */
#include "commands/bindings/events.h"

#include <gtest/gtest.h>

namespace velto::commands {
namespace {

TEST(TypedEvents, DescribedInNameOrderWithTheirPayloadTypes) {
  TypeRegistry reg;
  auto events = describe_events(reg);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  EXPECT_EQ(events[0].payload.notation(), "HistoryUpdatePayload");
  EXPECT_EQ(events[1].name, "stream-phase-event");
  EXPECT_EQ(events[1].payload.notation(), "StreamPhaseEvent");
  EXPECT_EQ(events[2].name, "stream-text-event");
  EXPECT_EQ(events[2].payload.notation(), "StreamTextEvent");
  // A nested type comes before the type that uses it: HistoryEntry is described while
  // HistoryUpdatePayload is still being built, so it lands first.
  EXPECT_EQ(reg.order(), (std::vector<std::string>{"HistoryEntry", "HistoryUpdatePayload", "StreamPhase",
                                                   "StreamWorkKind", "StreamPhaseEvent", "StreamTextEvent"}));
  const TypeDefinition* payload = reg.find("HistoryUpdatePayload");
  EXPECT_EQ(payload->tag, "action");
  ASSERT_EQ(payload->variants.size(), 4u);
  EXPECT_EQ(payload->variants[2].fields.at(0).type.notation(), "i64");
  const TypeDefinition* phase = reg.find("StreamPhaseEvent");
  // The kind may be missing altogether, and its type also allows null.
  EXPECT_TRUE(phase->fields.at(1).optional);
  EXPECT_EQ(phase->fields.at(1).type.notation(), "nullable<StreamWorkKind>");
}

TEST(TypedEvents, EmittedUnderTheirBareNamesOnceMounted) {
  AppContext app;
  auto emitter = std::make_shared<shell::RecordingEmitter>();
  app.emitter = emitter;
  // The missing registry is found before the emitter is touched, so this failed call leaves no
  // event behind and the count below stays at four.
  EXPECT_FALSE(emit_typed_event(app, StreamTextEvent{"a", "b"}).ok()) << "not mounted yet";
  mount_typed_events(app);

  history::HistoryEntry entry;
  entry.id = 7;
  entry.file_name = "velto-1.wav";
  entry.transcription_text = "hello";
  ASSERT_TRUE(emit_typed_event(app, history::HistoryUpdatePayload::deleted(7)).ok());
  ASSERT_TRUE(emit_typed_event(app, history::HistoryUpdatePayload::updated(entry)).ok());
  ASSERT_TRUE(emit_typed_event(app, StreamTextEvent{"Hello wor", "ld"}).ok());
  ASSERT_TRUE(emit_typed_event(app, StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Polishing}).ok());

  const auto events = emitter->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"action", "deleted"}, {"id", 7}}));
  EXPECT_FALSE(events[0].payload.contains("entry"));
  EXPECT_EQ(events[1].payload.at("action"), "updated");
  // Three members were set, yet ten keys arrive: unset members are written too.
  EXPECT_EQ(events[1].payload.at("entry").size(), 10u) << "the whole entry";
  EXPECT_EQ(events[2].name, "stream-text-event");
  EXPECT_EQ(events[2].payload, (nlohmann::json{{"committed", "Hello wor"}, {"tentative", "ld"}}));
  EXPECT_EQ(events[3].name, "stream-phase-event");
  EXPECT_EQ(events[3].payload, (nlohmann::json{{"phase", "working"}, {"kind", "polishing"}}));
}

TEST(TypedEvents, PayloadKeysKeepTheirOrder) {
  const auto phase = Wire<StreamPhaseEvent>::encode({StreamPhase::Working, StreamWorkKind::Transcribing});
  EXPECT_EQ(phase.dump(), R"({"phase":"working","kind":"transcribing"})");
}

}  // namespace
}  // namespace velto::commands
