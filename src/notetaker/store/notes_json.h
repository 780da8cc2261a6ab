#pragma once
// The notes records as the front end receives them (JSON objects, keys in declaration order,
// optional values present as null), and the decoding of a NoteQuery sent by the front end.

#include <nlohmann/json.hpp>

#include "notetaker/store/notes_types.h"
#include "utils/result.h"

namespace velto::notes {

using ordered_json = nlohmann::ordered_json;

ordered_json to_json(const TranscriptSegment& segment);
ordered_json to_json(const MeetingSummary& summary);
ordered_json to_json(const MeetingDetail& detail);
ordered_json to_json(const NoteRow& row);
ordered_json to_json(const NotePage& page);
ordered_json to_json(const Folder& folder);
ordered_json to_json(const FolderList& list);
ordered_json to_json(const Person& person);

// An object with the NoteQuery keys (unknown keys ignored, null or absent optional keys mean
// no filter; `sort`, `limit` and `offset` required), or an array of its ten values in order.
// Sort and source names are accepted as strings or as {"name": null}.
Result<NoteQuery> decode_note_query(const nlohmann::json& value);

}  // namespace velto::notes
