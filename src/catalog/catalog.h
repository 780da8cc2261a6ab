#pragma once
// The model catalogue carried inside the executable: the document, its reader, and the
// registry's view of each catalogue model. Every value is built once, on first use, and shared
// read-only by all threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managers/model/gguf_metadata.h"
#include "managers/model/model_info.h"
#include "utils/result.h"

namespace velto::catalog {

struct QuantFile {
  std::string filename;  // path inside the repository
  std::string quant;     // "Q4_K_M", "Q8_0", ...
  uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // lower-case hex
};

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct CatalogModel {
  std::string id;  // repository id
  std::optional<std::string> revision;
  std::string name;
  std::optional<std::string> architecture;
  std::string description;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;     // 0..100
  std::optional<float> accuracy_score;  // 0..100
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<uint32_t> recommended_rank;
};

struct Catalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

struct CatalogEntry {
  models::ModelSource source;  // always HuggingFace
  std::string id;              // "<repo>/<default file>"
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  models::GgufMetadata metadata;
  std::optional<std::string> default_quant;
  std::optional<uint32_t> recommended_rank;
  float speed_score = 0;     // 0..1
  float accuracy_score = 0;  // 0..1
  bool recommended = false;
  models::EngineType engine_type = models::EngineType::TranscribeCpp;

  // The file whose quant is default_quant, else the first file, else none.
  const QuantFile* default_file() const;
};

struct ModelDiskState {
  uint64_t partial_size = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
};

// Reads a catalogue document; the error names what is wrong.
Result<Catalog> parse_catalog(std::string_view text);
std::vector<CatalogEntry> build_catalog_entries(const Catalog& catalog);

// The embedded document as text.
std::string_view embedded_catalog_text();

// The embedded document, parsed on first use. An invalid embedded document ends the program.
const Catalog& catalog();
const std::vector<CatalogEntry>& catalog_entries();
const std::map<std::string, uint32_t>& recommended_rank_map();
std::optional<std::pair<bool, uint32_t>> pinned_recommendation(std::string_view repo_id);

// ModelInfo::from_catalog: a record for the entry with one of its files (or none).
models::ModelInfo model_info_from_catalog(const CatalogEntry& entry, const QuantFile* file, const ModelDiskState& state);

// True when `filename` is a file of the entry with this repository id other than its default.
bool catalog_is_non_default_quant(std::string_view repo_id, std::string_view filename);
bool catalog_is_non_default_quant(const std::vector<CatalogEntry>& entries, std::string_view repo_id,
                                  std::string_view filename);

// The catalogue's record of a repository file, for checking a download; none when not listed.
std::optional<QuantFile> catalog_file(std::string_view repo_id, std::string_view filename);

}  // namespace velto::catalog
