/*
 * Turns protocol values into text: operation and enumerator names, the device key, and a rendering
 * of a response for logs. debug_render() picks the branch for the response's alternative and
 * drives a Debug, whose methods append to one string and share one flag that decides where commas
 * go. Records nest within the same Debug, so code that opens an inner record puts the flag back
 * for the outer one. Names come from tables indexed by enumerator or variant position.
 */
#include "engine_supervisor/protocol.h"

#include <fmt/format.h>

#include "engine_supervisor/json_writer.h"
#include "utils/json_string.h"

namespace velto::engine_supervisor {

const char* request_op_name(const Request& request) {
  // The position in this table is the alternative's index in Request: a FinalizeRequest has index
  // 5 and gives "stream finalize". Moving an alternative without the same change here would
  // mislabel requests.
  static constexpr const char* kNames[] = {"hello",       "model load",      "transcription", "stream begin",
                                           "stream feed", "stream finalize", "stream reset"};
  return kNames[request.index()];
}

std::string device_key(const std::string& kind, const std::optional<std::string>& device_id, const std::string& name) {
  std::string out = "[";
  append_json_string(out, kind);
  out += ',';
  // A present device_id wins and the name then plays no part: kind cuda, id GPU-1 and name RTX
  // give ["cuda","id","GPU-1"]. The middle tag keeps an id apart from a name with the same text.
  if (device_id) {
    append_json_string(out, "id");
    out += ',';
    append_json_string(out, *device_id);
  } else {
    append_json_string(out, "name");
    out += ',';
    append_json_string(out, name);
  }
  out += ']';
  return out;
}

// As in the overloads below, the enumerator's number is the table position, so the value must be a
// declared enumerator and the strings must keep the enum's order. TimestampKind::Word, for
// example, is 3 and gives k[3].
const char* name_of(Task v) {
  static constexpr const char* k[] = {"Transcribe", "Translate", "Instruct"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(TimestampKind v) {
  static constexpr const char* k[] = {"None", "Auto", "Segment", "Word", "Token"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(TriState v) {
  static constexpr const char* k[] = {"Default", "Off", "On"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(SortformerPreset v) {
  static constexpr const char* k[] = {"Default", "VeryHighLatency", "HighLatency", "LowLatency"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(CommitPolicy v) {
  static constexpr const char* k[] = {"Auto", "OnFinalize", "StablePrefix"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(WorkerBackend v) {
  static constexpr const char* k[] = {"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
  return k[static_cast<size_t>(v)];
}
const char* name_of(DeviceType v) {
  static constexpr const char* k[] = {"Cpu", "Gpu", "Igpu", "Accel", "Unknown"};
  return k[static_cast<size_t>(v)];
}

namespace {

// Debug notation: `Name { field: value, ... }`, texts quoted with escapes, optionals as
// Some(..)/None, floats as written on the wire.
struct Debug {
  std::string out;

  void text(const std::string& s) {
    out += '"';
    for (char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
          else out += c;
      }
    }
    out += '"';
  }
  // Chosen over the template below for float arguments. format_f32() takes finite values only, so
  // NaN and the infinities are spelled out first; JsonWriter::f32() would write null for all
  // three.
  void num(float v) {
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "inf" : "-inf";
    else out += format_f32(v);
  }
  template <class T>
  void num(T v) { out += fmt::format("{}", v); }
  void flag(bool v) { out += v ? "true" : "false"; }

  // Fields are written by the callers between open() and close().
  bool first = true;
  // Sets first for the new record and loses the outer record's value, which is why list(), opt()
  // and the nested writers save and restore it.
  void open(const char* name) {
    out += name;
    out += " { ";
    first = true;
  }
  // first is cleared before the value is written, so a value that saves and restores it leaves
  // false behind, and the next field gets its ", ".
  void field(const char* name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
  }
  void close() { out += " }"; }

  template <class T, class F>
  void list(const std::vector<T>& items, F f) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      // An item may be a whole record whose open() resets first. Separators between items depend
      // on i alone: two strings give ["en", "de"], and no items give [].
      bool saved = first;
      f(items[i]);
      first = saved;
    }
    out += ']';
  }
  template <class T, class F>
  void opt(const std::optional<T>& v, F f) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    bool saved = first;
    f(*v);
    first = saved;
    out += ')';
  }

  void caps(const Capabilities& c) {
    open("Capabilities");
    // The comma operator finishes field() before the value writer starts, so the label comes
    // first; the record writers below rely on the same order.
    field("native_sample_rate"), num(c.native_sample_rate);
    field("languages"), list(c.languages, [&](const std::string& s) { text(s); });
    field("translate_target_languages"), list(c.translate_target_languages, [&](const std::string& s) { text(s); });
    field("max_timestamp_kind"), out += name_of(c.max_timestamp_kind);
    field("supports_language_detect"), flag(c.supports_language_detect);
    field("supports_translate"), flag(c.supports_translate);
    field("supports_streaming"), flag(c.supports_streaming);
    field("supports_spec_decode"), flag(c.supports_spec_decode);
    field("max_audio_ms"), num(c.max_audio_ms);
    close();
  }
  void loaded(const LoadedInfo& v) {
    open("LoadedInfo");
    field("arch"), text(v.arch);
    field("variant"), text(v.variant);
    field("backend"), text(v.backend);
    field("device"), text(v.device);
    field("on_gpu"), flag(v.on_gpu);
    field("capabilities");
    // caps() opens a record of its own; restoring first afterwards lets supports_initial_prompt
    // continue the LoadedInfo record.
    bool saved = first;
    caps(v.capabilities);
    first = saved;
    field("supports_initial_prompt"), flag(v.supports_initial_prompt);
    close();
  }
  void device(const DeviceInfo& d) {
    open("DeviceInfo");
    field("name"), text(d.name);
    field("description"), text(d.description);
    field("kind"), text(d.kind);
    field("device_type"), out += name_of(d.device_type);
    field("device_id"), opt(d.device_id, [&](const std::string& s) { text(s); });
    field("memory_total"), num(d.memory_total);
    // An index of 0 shows as Some(0), distinct from None for a device without one.
    field("index"), opt(d.index, [&](uint64_t i) { num(i); });
    field("key"), text(d.key);
    close();
  }
  void update(const StreamUpdate& u) {
    open("StreamUpdate");
    field("result_changed"), flag(u.result_changed);
    field("is_final"), flag(u.is_final);
    field("revision"), num(u.revision);
    field("input_received_ms"), num(u.input_received_ms);
    field("audio_committed_ms"), num(u.audio_committed_ms);
    field("buffered_ms"), num(u.buffered_ms);
    field("committed_changed"), flag(u.committed_changed);
    field("tentative_changed"), flag(u.tentative_changed);
    close();
  }
  void stream_text(const StreamText& t) {
    open("StreamText");
    field("full"), text(t.full);
    field("committed"), text(t.committed);
    field("tentative"), text(t.tentative);
    close();
  }
  void transcript(const Transcript& t) {
    open("Transcript");
    field("text"), text(t.text);
    field("raw_text"), text(t.raw_text);
    field("language"), opt(t.language, [&](const std::string& s) { text(s); });
    field("timestamp_kind"), out += name_of(t.timestamp_kind);
    // The lambda writes each Segment into the same out, and list() restores the flag after each,
    // so speaker_segments still gets its comma.
    field("segments"), list(t.segments, [&](const Segment& s) {
      open("Segment");
      field("t0_ms"), num(s.t0_ms);
      field("t1_ms"), num(s.t1_ms);
      field("first_word"), num(s.first_word);
      field("n_words"), num(s.n_words);
      field("first_token"), num(s.first_token);
      field("n_tokens"), num(s.n_tokens);
      field("text"), text(s.text);
      field("speaker_id"), num(s.speaker_id);
      close();
    });
    field("speaker_segments"), list(t.speaker_segments, [&](const SpeakerSegment& s) {
      open("SpeakerSegment");
      field("t0_ms"), num(s.t0_ms);
      field("t1_ms"), num(s.t1_ms);
      field("speaker_id"), num(s.speaker_id);
      field("p"), num(s.p);
      close();
    });
    field("words"), list(t.words, [&](const Word& w) {
      open("Word");
      field("t0_ms"), num(w.t0_ms);
      field("t1_ms"), num(w.t1_ms);
      field("seg_index"), num(w.seg_index);
      field("first_token"), num(w.first_token);
      field("n_tokens"), num(w.n_tokens);
      field("text"), text(w.text);
      close();
    });
    field("tokens"), list(t.tokens, [&](const Token& w) {
      open("Token");
      field("id"), num(w.id);
      field("p"), num(w.p);
      field("t0_ms"), num(w.t0_ms);
      field("t1_ms"), num(w.t1_ms);
      field("seg_index"), num(w.seg_index);
      field("word_index"), num(w.word_index);
      field("text"), text(w.text);
      close();
    });
    field("timings");
    // Timings is written inline, so it needs the same save and restore around open() as a nested
    // call.
    bool saved = first;
    open("Timings");
    field("load_ms"), num(t.timings.load_ms);
    field("mel_ms"), num(t.timings.mel_ms);
    field("encode_ms"), num(t.timings.encode_ms);
    field("decode_ms"), num(t.timings.decode_ms);
    close();
    first = saved;
    close();
  }
};

}  // namespace

// Three shapes come out: Hello, Fed and Finalized as records in braces, Loaded, Transcript and
// Error as a name around one value in parentheses, and Ok as a bare word. With if constexpr a
// branch is compiled only for its own alternative, so the members of x can be used directly.
std::string debug_render(const Response& response) {
  Debug d;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HelloResponse>) {
          d.open("Hello");
          d.field("devices");
          // None means the response holds no list, while an empty list shows as Some([]).
          d.opt(x.devices, [&](const std::vector<DeviceInfo>& list) {
            d.list(list, [&](const DeviceInfo& dev) { d.device(dev); });
          });
          d.close();
        } else if constexpr (std::is_same_v<T, LoadedResponse>) {
          d.out += "Loaded(";
          d.loaded(x.info);
          d.out += ')';
        } else if constexpr (std::is_same_v<T, TranscriptResponse>) {
          d.out += "Transcript(";
          d.transcript(x.transcript);
          d.out += ')';
        } else if constexpr (std::is_same_v<T, FedResponse>) {
          d.open("Fed");
          d.field("update");
          bool saved = d.first;
          d.update(x.update);
          d.first = saved;
          d.field("text");
          d.opt(x.text, [&](const StreamText& t) { d.stream_text(t); });
          d.close();
        } else if constexpr (std::is_same_v<T, FinalizedResponse>) {
          d.open("Finalized");
          d.field("update");
          bool saved = d.first;
          d.update(x.update);
          d.field("text");
          d.first = saved;
          d.stream_text(x.text);
          // stream_text() changed the flag through open(). Finalized already has fields by now, so
          // false is the value that puts a comma before language.
          d.first = false;
          d.field("language");
          d.opt(x.language, [&](const std::string& s) { d.text(s); });
          d.close();
        } else if constexpr (std::is_same_v<T, OkResponse>) {
          d.out += "Ok";
        } else {
          // This branch takes whatever is left, which is ErrorResponse. An alternative added to
          // Response without a branch above lands here and compiles only if it has a message that
          // text() accepts.
          d.out += "Error(";
          d.text(x.message);
          d.out += ')';
        }
      },
      response);
  return d.out;
}

}  // namespace velto::engine_supervisor
