/*
 * Turns parsed catalogue models into registry entries and those into ModelInfo records, and
 * answers lookups by repository id and file name. The file chosen by default_file() ties the steps
 * together: it gives the entry its id, it decides which record keeps the plain name and the
 * recommendation, and the other files of the entry count as non-default. Pinned recommendations
 * take precedence over what the document says. The lookups without an entry list search the shared
 * catalog_entries() from front to back.
 */
#include "catalog/catalog.h"

namespace velto::catalog {

// The result points into this entry's own `files`, so it is valid only while the entry lives and
// the list is left unchanged.
const QuantFile* CatalogEntry::default_file() const {
  if (default_quant)
    for (const auto& f : files)
      if (f.quant == *default_quant) return &f;
  return files.empty() ? nullptr : &files.front();
}

std::vector<CatalogEntry> build_catalog_entries(const Catalog& c) {
  std::vector<CatalogEntry> out;
  out.reserve(c.models.size());
  for (const auto& m : c.models) {
    CatalogEntry e;
    e.files = m.files;
    e.default_quant = m.default_quant;
    // default_file() reads `files` and `default_quant`, so both must be set before this call.
    const QuantFile* def = e.default_file();
    e.source = models::HuggingFaceSource{m.id, m.revision.value_or("main")};
    // A model without files still gets an id, one that ends in the slash: "o/a-gguf/".
    e.id = m.id + "/" + (def ? def->filename : std::string());
    e.name = m.name;
    e.description = m.description;
    e.metadata.architecture = m.architecture;
    e.metadata.languages = m.languages;
    e.metadata.streaming = m.capabilities.streaming;
    e.metadata.translate = m.capabilities.translate;
    e.metadata.lang_detect = m.capabilities.lang_detect;
    e.metadata.unknown_architecture = false;
    // A pin replaces flag and rank together, and its rank is taken as it stands, without the
    // scaling below.
    if (auto pin = pinned_recommendation(m.id)) {
      e.recommended = pin->first;
      e.recommended_rank = pin->second;
    } else {
      e.recommended = m.recommended;
      // Document ranks are moved to a scale that starts at 100: 0 becomes 100 and 6 becomes 160.
      // Without a rank the entry has none either.
      if (m.recommended_rank) e.recommended_rank = uint32_t(uint64_t(*m.recommended_rank) * 10 + 100);
    }
    // A missing score becomes 0, which readers of the entry cannot tell from a real score of 0.
    e.speed_score = m.speed_score ? *m.speed_score / 100.0f : 0.0f;
    e.accuracy_score = m.accuracy_score ? *m.accuracy_score / 100.0f : 0.0f;
    e.engine_type = models::EngineType::TranscribeCpp;
    out.push_back(std::move(e));
  }
  return out;
}

models::ModelInfo model_info_from_catalog(const CatalogEntry& entry, const QuantFile* file, const ModelDiskState& state) {
  const QuantFile* def = entry.default_file();
  // Files are compared by name, not by address, so a copy of the default file's record counts as
  // the default too. When this is false `file` is not null, which the name built below relies on.
  bool is_default = !file || entry.files.empty() || (def && file->filename == def->filename);
  models::ModelInfo m;
  const auto* hf = models::as_hugging_face(entry.source);
  m.id = (file && hf) ? hf->repo_id + "/" + file->filename : entry.id;
  m.name = is_default ? entry.name : entry.name + " (" + file->quant + ")";
  m.description = entry.description;
  m.filename = file ? file->filename : std::string();
  m.source = entry.source;
  // Whole mebibytes, rounded down: 477,700,000 bytes give 455.
  m.size_mb = file ? file->size_bytes >> 20 : 0;
  m.size_bytes = file ? file->size_bytes : 0;
  m.partial_size = state.partial_size;
  m.is_downloaded = state.is_downloaded;
  m.is_downloading = state.is_downloading;
  m.engine_type = entry.engine_type;
  m.accuracy_score = entry.accuracy_score;
  m.speed_score = entry.speed_score;
  m.supported_languages = models::normalize_language_codes(entry.metadata.languages.value_or(std::vector<std::string>{}));
  // Counted after normalisation, so "zh-Hans" and "zh" together are one language and offer no
  // selection.
  m.supports_language_selection = m.supported_languages.size() > 1;
  m.supports_streaming = entry.metadata.streaming.value_or(false);
  m.supports_translation = entry.metadata.translate.value_or(false);
  m.supports_language_detection = entry.metadata.lang_detect.value_or(false);
  m.is_recommended = is_default && entry.recommended;
  return m;
}

bool catalog_is_non_default_quant(const std::vector<CatalogEntry>& entries, std::string_view repo_id,
                                  std::string_view filename) {
  for (const auto& e : entries) {
    const auto* hf = models::as_hugging_face(e.source);
    if (!hf || hf->repo_id != repo_id) continue;
    for (const auto& f : e.files) {
      if (f.filename != filename) continue;
      const QuantFile* def = e.default_file();
      // The first entry that lists the file decides; files of unknown repositories and unlisted
      // files fall through to false.
      return !def || f.filename != def->filename;
    }
  }
  return false;
}

bool catalog_is_non_default_quant(std::string_view repo_id, std::string_view filename) {
  return catalog_is_non_default_quant(catalog_entries(), repo_id, filename);
}

std::optional<QuantFile> catalog_file(std::string_view repo_id, std::string_view filename) {
  for (const auto& e : catalog_entries()) {
    const auto* hf = models::as_hugging_face(e.source);
    if (!hf || hf->repo_id != repo_id) continue;
    for (const auto& f : e.files)
      if (f.filename == filename) return f;
  }
  return std::nullopt;
}

}  // namespace velto::catalog
