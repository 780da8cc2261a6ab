// Feeds arbitrary bytes to the importers' readers. The first line picks the reader ("md", "txt",
// "vtt", "srt", "json" as a file extension, "ndjson" for Wispr Flow's event files, "time" for its
// time texts); the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "notetaker/import/transcript_import.h"
#include "notetaker/import/wispr_import.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::notes_import;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view kind = input.substr(0, nl == std::string_view::npos ? input.size() : nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  if (kind == "ndjson") {
    SpeakerNames names;
    auto events = parse_ndjson_objects(body);
    for (const auto& e : events)
      if (e.contains("assignments")) merge_speaker_names(names, e["assignments"]);
    auto segments = segments_from_wispr_events(events, names);
    for (size_t i = 1; i < segments.size(); ++i)
      if (segments[i].start_ms < segments[i - 1].start_ms) __builtin_trap();
    return 0;
  }
  if (kind == "time") {
    (void)parse_wispr_time(body);
    (void)parse_clock_time(body);
    return 0;
  }
  if (!velto::is_valid_utf8(body)) return 0;
  auto parsed = parse_transcript_text(body, "/fuzz/input." + std::string(kind));
  if (parsed.ok()) {
    if (parsed->segments.empty() && (!parsed->summary || parsed->summary->empty())) __builtin_trap();
    for (const auto& s : parsed->segments)
      if (s.end_ms > parsed->duration_ms) __builtin_trap();
  }
  return 0;
}
