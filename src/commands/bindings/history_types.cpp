/*
 * Describes the history records and the history event payload for the front-end bindings, while
 * the matching JSON is written by separate to_json functions. Nothing here ties the two together,
 * so a key added, renamed or reordered there has to be changed here by hand. Types that contain
 * history entries describe HistoryEntry through the same registry and refer to it.
 */
#include "commands/bindings/history_types.h"

#include "commands/bindings/type_shorthand.h"

namespace velto::commands {
namespace {
using K = TypeExpr::Kind;
// Builds a field whose key is always present, the false being the optional flag. A value that may
// be missing is expressed through a nullable type instead.
FieldDescription f(std::string name, TypeExpr type, std::string doc = "") {
  return FieldDescription{std::move(name), std::move(type), false, std::move(doc)};
}
}  // namespace

TypeExpr Wire<history::HistoryEntry>::describe(TypeRegistry& reg) {
  return reg.ensure("HistoryEntry", [](TypeRegistry&) {
    return record_type(
        "HistoryEntry", {"src/managers/history", 71, 48}, "",
        {f("id", t(K::I64)), f("file_name", t(K::String)), f("timestamp", t(K::I64)), f("saved", t(K::Bool)),
         f("title", t(K::String)), f("transcription_text", t(K::String)),
         f("post_processed_text", TypeExpr::nullable(t(K::String))),
         f("post_process_prompt", TypeExpr::nullable(t(K::String))), f("post_process_requested", t(K::Bool)),
         f("duration_ms", TypeExpr::nullable(t(K::I64)),
           doc_text({"The recording's length from its header; None without a recording", "that gives one."}))});
  });
}

TypeExpr Wire<PaginatedHistory>::describe(TypeRegistry& reg) {
  return reg.ensure("PaginatedHistory", [](TypeRegistry& r) {
    return record_type("PaginatedHistory", {"src/managers/history", 52, 48}, "",
                       {f("entries", TypeExpr::list(Wire<history::HistoryEntry>::describe(r))),
                        f("has_more", t(K::Bool))});
  });
}

TypeExpr Wire<dictation_stats::DictationStats>::describe(TypeRegistry& reg) {
  return reg.ensure("DictationStats", [](TypeRegistry& r) {
    return record_type(
        "DictationStats", {"src/managers/dictation_stats", 27, 48}, "",
        {f("total_words", t(K::I64), doc_text({"Words dictated, all time."})),
         f("words_per_minute", TypeExpr::nullable(t(K::I64)),
           doc_text({"Average speaking pace over every timed dictation, or None before",
                     "there is at least a second of timed audio."})),
         f("day_streak", t(K::I64),
           doc_text({"Consecutive days with at least one dictation, ending today or", "yesterday."})),
         f("today", TypeExpr::list(Wire<history::HistoryEntry>::describe(r)),
           doc_text({"Today's dictations still in history, newest first."})),
         f("first_name", TypeExpr::nullable(t(K::String)),
           doc_text({"The signed-in user's first name, when the OS offers it cheaply."}))});
  });
}

// An enum whose variant name travels beside the variant's own fields: deleting entry 7 gives
// {"action":"deleted","id":7}, with no nested object for the variant.
TypeExpr Wire<history::HistoryUpdatePayload>::describe(TypeRegistry& reg) {
  return reg.ensure("HistoryUpdatePayload", [](TypeRegistry& r) {
    TypeDefinition def;
    def.name = "HistoryUpdatePayload";
    def.location = {"src/managers/history", 58, 48};
    def.body = TypeDefinition::Body::Enum;
    def.tag = "action";
    // Described once, ahead of the variants, and shared by the two that carry a whole entry. This
    // also registers HistoryEntry before the payload type is finished.
    TypeExpr entry = Wire<history::HistoryEntry>::describe(r);
    def.variants = {{"added", {f("entry", entry)}, true, ""},
                    {"updated", {f("entry", entry)}, true, ""},
                    {"deleted", {f("id", t(K::I64))}, true, ""},
                    {"toggled", {f("id", t(K::I64))}, true, ""}};
    return def;
  });
}

}  // namespace velto::commands
