#pragma once
// JSON forms of the protocol's records: writers and strict readers. Readers throw JsonError.

#include <functional>
#include <span>
#include <string_view>

#include "engine_supervisor/json_reader.h"
#include "engine_supervisor/json_writer.h"
#include "engine_supervisor/protocol.h"

namespace velto::engine_supervisor::wire {

// One field of a record as the reader sees it.
struct Field {
  std::string_view name;
  std::function<void(JsonReader&)> read;
  bool required = false;  // missing from an object fails
};

// Reads a record given as an object (unknown keys skipped, repeated keys refused, missing
// required ones refused) or as an array of its values in order. With all_in_array, an array
// shorter than the field list fails with an invalid-length error; otherwise missing trailing
// values keep their defaults unless required.
void read_record(JsonReader& r, std::string_view struct_name, std::span<Field> fields, bool all_in_array);

void write(JsonWriter& w, const RunOptions& v);
void write(JsonWriter& w, const StreamOptions& v);
void write(JsonWriter& w, const DeviceSelector& v);
void write(JsonWriter& w, const Request& v);
void write(JsonWriter& w, const Response& v);

RunOptions read_run_options(JsonReader& r);
StreamOptions read_stream_options(JsonReader& r);
DeviceSelector read_device_selector(JsonReader& r);
Request read_request(JsonReader& r);
Response read_response(JsonReader& r);

}  // namespace velto::engine_supervisor::wire
