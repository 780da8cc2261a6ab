/*
 * Parses a JSON model catalog into Catalog values and keeps the tables derived from the embedded
 * copy. parse_catalog() parses the text while a callback looks for repeated keys, then walks the
 * document through read_model() and read_file(). The small typed readers throw ReadError with a
 * message naming the place, which parse_catalog() returns as an error. catalog(),
 * catalog_entries() and recommended_rank_map() each build on the one before and cache their result
 * in a function-local static on first use.
 */
#include "catalog/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

extern const char velto_catalog_json[];
extern const std::size_t velto_catalog_json_size;

namespace velto::catalog {
namespace {

using nlohmann::json;

// Keys the reader keeps, at any level; a second occurrence in one object invalidates the document.
const std::set<std::string>& kept_keys() {
  // A field newly read below has to be listed here as well, or its repetition goes unreported.
  static const std::set<std::string> keys = {
      "mirrors", "models", "id", "revision", "name", "architecture", "description", "languages",
      "capabilities", "speed_score", "accuracy_score", "files", "default_quant", "recommended",
      "recommended_rank", "streaming", "translate", "lang_detect", "filename", "quant", "size_bytes", "sha256"};
  return keys;
}

// Not derived from std::exception, so parse_catalog() needs a separate handler for it.
struct ReadError {
  std::string message;
};

// Treats an explicit null like an absent key, so the field keeps its default. required_key() does
// let null through, and the typed reader then rejects it.
const json* optional_key(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required_key(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ReadError{where + ": missing field `" + key + "`"};
  return *it;
}

std::string text(const json& v, const std::string& what) {
  if (!v.is_string()) throw ReadError{what + ": expected a string"};
  return v.get<std::string>();
}

bool boolean(const json& v, const std::string& what) {
  if (!v.is_boolean()) throw ReadError{what + ": expected a boolean"};
  return v.get<bool>();
}

uint64_t whole(const json& v, uint64_t max, const std::string& what) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    // A larger value falls through to the throw: with a limit of UINT32_MAX, 4294967296 is
    // refused. Fractional notation such as 5.0 matches neither branch and is refused too.
    if (x <= max) return x;
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0 && uint64_t(v.get<int64_t>()) <= max) {
    // The sign is tested before the cast because -1 would otherwise wrap to UINT64_MAX and pass
    // the widest limit.
    return uint64_t(v.get<int64_t>());
  }
  throw ReadError{what + ": expected a whole number from 0 to " + std::to_string(max)};
}

std::vector<std::string> text_list(const json& v, const std::string& what) {
  if (!v.is_array()) throw ReadError{what + ": expected an array"};
  std::vector<std::string> out;
  // One element that is not a string fails the whole list; the message names the list, not the
  // index.
  for (const auto& e : v) out.push_back(text(e, what));
  return out;
}

// `where` is the path put in front of messages, for example "models[0].files[2]: missing field
// `filename`".
QuantFile read_file(const json& f, const std::string& where) {
  if (!f.is_object()) throw ReadError{where + ": expected an object"};
  QuantFile q;
  q.filename = text(required_key(f, "filename", where), where + ".filename");
  q.quant = text(required_key(f, "quant", where), where + ".quant");
  q.size_bytes = whole(required_key(f, "size_bytes", where), UINT64_MAX, where + ".size_bytes");
  if (const json* s = optional_key(f, "sha256")) q.sha256 = text(*s, where + ".sha256");
  return q;
}

CatalogModel read_model(const json& m, const std::string& where) {
  if (!m.is_object()) throw ReadError{where + ": expected an object"};
  CatalogModel out;
  out.id = text(required_key(m, "id", where), where + ".id");
  if (const json* v = optional_key(m, "revision")) out.revision = text(*v, where + ".revision");
  out.name = text(required_key(m, "name", where), where + ".name");
  if (const json* v = optional_key(m, "architecture")) out.architecture = text(*v, where + ".architecture");
  out.description = text(required_key(m, "description", where), where + ".description");
  out.languages = text_list(required_key(m, "languages", where), where + ".languages");
  const json& caps = required_key(m, "capabilities", where);
  if (!caps.is_object()) throw ReadError{where + ".capabilities: expected an object"};
  out.capabilities.streaming = boolean(required_key(caps, "streaming", where + ".capabilities"), where + ".streaming");
  out.capabilities.translate = boolean(required_key(caps, "translate", where + ".capabilities"), where + ".translate");
  out.capabilities.lang_detect =
      boolean(required_key(caps, "lang_detect", where + ".capabilities"), where + ".lang_detect");
  for (const char* key : {"speed_score", "accuracy_score"}) {
    if (const json* v = optional_key(m, key)) {
      // Integers and fractions both pass, so 8 and 8.5 are each read as a float.
      if (!v->is_number()) throw ReadError{where + "." + key + ": expected a number"};
      (std::string(key) == "speed_score" ? out.speed_score : out.accuracy_score) = v->get<float>();
    }
  }
  const json& files = required_key(m, "files", where);
  if (!files.is_array()) throw ReadError{where + ".files: expected an array"};
  // An empty array is accepted and leaves the model without files.
  for (size_t i = 0; i < files.size(); ++i) out.files.push_back(read_file(files[i], where + ".files[" + std::to_string(i) + "]"));
  if (const json* v = optional_key(m, "default_quant")) out.default_quant = text(*v, where + ".default_quant");
  if (const json* v = optional_key(m, "recommended")) out.recommended = boolean(*v, where + ".recommended");
  // whole() has already capped the value, so the narrowing cast cannot lose bits.
  if (const json* v = optional_key(m, "recommended_rank"))
    out.recommended_rank = uint32_t(whole(*v, UINT32_MAX, where + ".recommended_rank"));
  return out;
}

}  // namespace

Result<Catalog> parse_catalog(std::string_view text_in) {
  // Track the keys of the objects the reader keeps from (the document, models, capabilities,
  // files) to find a kept key given twice; objects under skipped keys are not looked at.
  enum class Kind { Root, Model, Caps, File, Other };
  struct Open {
    Kind kind;
    // The key read most recently in this object, which tells a nested object what it sits under.
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Open> open_objects;
  std::string duplicate;
  // The finished document holds one value per key, so repeats must be noticed while the parser
  // still reports each key.
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Kind kind = Kind::Other;
        if (open_objects.empty()) {
          kind = Kind::Root;
        } else {
          // Arrays are not tracked, so an object inside the "models" array still finds Root on top
          // with "models" as its last key. An object placed directly under "models" is classed the
          // same way, and the array check after parsing rejects it.
          const Open& parent = open_objects.back();
          if (parent.kind == Kind::Root && parent.last_key == "models") kind = Kind::Model;
          if (parent.kind == Kind::Model && parent.last_key == "capabilities") kind = Kind::Caps;
          if (parent.kind == Kind::Model && parent.last_key == "files") kind = Kind::File;
        }
        open_objects.push_back({kind, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open_objects.empty()) break;
        Open& top = open_objects.back();
        top.last_key = parsed.get<std::string>();
        // insert() reports false for a key already seen in this object. Two "models" keys in the
        // root are an error, while two "note" keys pass because that name is not kept. Only the
        // first repeat is remembered.
        if (top.kind != Kind::Other && !top.keys.insert(top.last_key).second && kept_keys().count(top.last_key) &&
            duplicate.empty())
          duplicate = top.last_key;
        break;
      }
      default: break;
    }
    // Returning true keeps the value; false would drop it from the document.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text_in.begin(), text_in.end(), callback);
  } catch (const json::exception& e) {
    return make_error(std::string("invalid JSON: ") + e.what());
  }
  // Syntax errors are reported ahead of duplicates, and duplicates ahead of missing or mistyped
  // fields.
  if (!duplicate.empty()) return make_error("duplicate field `" + duplicate + "`");
  try {
    if (!doc.is_object()) throw ReadError{"catalog: expected an object"};
    Catalog c;
    if (const json* m = optional_key(doc, "mirrors")) c.mirrors = text_list(*m, "mirrors");
    const json& models = required_key(doc, "models", "catalog");
    if (!models.is_array()) throw ReadError{"models: expected an array"};
    for (size_t i = 0; i < models.size(); ++i) c.models.push_back(read_model(models[i], "models[" + std::to_string(i) + "]"));
    return c;
  } catch (const ReadError& e) {
    return make_error(e.message);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
}

// The length comes from the size symbol, so the text needs no terminator.
std::string_view embedded_catalog_text() { return {velto_catalog_json, velto_catalog_json_size}; }

const Catalog& catalog() {
  static const Catalog parsed = [] {
    auto r = parse_catalog(embedded_catalog_text());
    // The function returns a reference and has no way to report an error, so a bundled catalog
    // that fails to parse ends the process.
    if (!r.ok()) {
      std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema: %s\n", r.error().c_str());
      std::abort();
    }
    return std::move(r).value();
  }();
  return parsed;
}

const std::vector<CatalogEntry>& catalog_entries() {
  static const std::vector<CatalogEntry> entries = build_catalog_entries(catalog());
  return entries;
}

const std::map<std::string, uint32_t>& recommended_rank_map() {
  // Entries without a rank are left out, so a failed lookup means unranked. If an id occurs twice
  // with a rank, the later entry wins.
  static const std::map<std::string, uint32_t> ranks = [] {
    std::map<std::string, uint32_t> m;
    for (const auto& e : catalog_entries())
      if (e.recommended_rank) m[e.id] = *e.recommended_rank;
    return m;
  }();
  return ranks;
}

// The match is exact and case-sensitive. A pin whose flag is false still returns a value, so
// callers must tell an empty optional from a false flag.
std::optional<std::pair<bool, uint32_t>> pinned_recommendation(std::string_view repo_id) {
  static const std::pair<const char*, std::pair<bool, uint32_t>> kPins[] = {
      {"nodra-computer/parakeet-tdt-0.6b-v3-gguf", {true, 20}},
      {"nodra-computer/parakeet-unified-en-0.6b-gguf", {true, 40}},
      {"nodra-computer/nemotron-3.5-asr-streaming-0.6b-gguf", {true, 50}},
      {"nodra-computer/canary-180m-flash-gguf", {true, 60}},
      {"nodra-computer/cohere-transcribe-03-2026-gguf", {false, 70}},
      {"nodra-computer/whisper-medium-gguf", {false, 80}},
  };
  for (const auto& [repo, pin] : kPins)
    if (repo_id == repo) return pin;
  return std::nullopt;
}

}  // namespace velto::catalog
