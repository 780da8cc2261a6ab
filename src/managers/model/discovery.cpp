/*
 * Finds model files on disk that the registry does not hold yet and turns them into records. A
 * rescan copies the registry map under its lock, lets one scan of the models folder and one of the
 * Hugging Face cache add to that copy, then merges the new ids back under the lock. Both scans
 * prefer a catalogue record for a filename they recognise and otherwise build one from the file
 * itself. The opposite direction is here too: a record whose file has vanished is erased or
 * flagged as not downloaded.
 */
#include <set>
#include <utility>

#include "catalog/catalog.h"
#include "logging/log.h"
#include "managers/model/gguf_metadata.h"
#include "managers/model/hf_cache.h"
#include "managers/model/model_manager.h"
#include "utils/utf8.h"

namespace velto::models {
namespace fs = std::filesystem;
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test must come first: for a shorter string the subtraction would wrap and compare
  // would throw out_of_range.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void apply_metadata(ModelInfo& m, const GgufMetadata& meta) {
  m.supported_languages = normalize_language_codes(meta.languages.value_or(std::vector<std::string>{}));
  // A choice needs at least two languages, so a model that lists one language, or none, gets no
  // selection.
  m.supports_language_selection = m.supported_languages.size() > 1;
  m.supports_streaming = meta.streaming.value_or(false);
  m.supports_translation = meta.translate.value_or(false);
  m.supports_language_detection = meta.lang_detect.value_or(false);
}

// is_custom is left to the caller: the models folder scan sets it, the cache scan does not.
ModelInfo discovered_record(std::string id, std::string name, std::string description, std::string filename,
                            ModelSource source, uint64_t size) {
  ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.description = std::move(description);
  m.filename = std::move(filename);
  m.source = std::move(source);
  // The shift rounds down to whole MiB: 1,572,864 bytes gives 1, and anything under 1,048,576
  // gives 0.
  m.size_mb = size >> 20;
  m.size_bytes = size;
  m.is_downloaded = true;
  return m;
}

// The first catalogue file with this name (optionally only in this repository).
std::optional<std::pair<const catalog::CatalogEntry*, const catalog::QuantFile*>> find_catalog_file(
    const std::string& filename, const std::string* repo_id) {
  for (const auto& e : catalog::catalog_entries()) {
    // A null repo_id accepts the file from any entry; a given one also rules out entries without a
    // Hugging Face source.
    if (repo_id) {
      const auto* hf = as_hugging_face(e.source);
      if (!hf || hf->repo_id != *repo_id) continue;
    }
    for (const auto& f : e.files)
      if (f.filename == filename) return std::make_pair(&e, &f);
  }
  return std::nullopt;
}

}  // namespace

Status ModelManager::discover_custom_models(const fs::path& models_dir, ModelMap& map) {
  std::error_code ec;
  (void)fs::status(models_dir, ec);
  // A folder that cannot be queried, for instance because it does not exist yet, counts as having
  // nothing to discover.
  if (ec) return Status::success();
  // Filenames are compared as well as ids, since a file may already belong to a record whose id is
  // not its stem. The set is not updated during the scan; the id checks below cover records added
  // on the way.
  std::set<std::string> known;
  for (const auto& [id, m] : map)
    if (m.engine_type == EngineType::TranscribeCpp && !m.is_directory) known.insert(m.filename);

  fs::directory_iterator it(models_dir, ec);
  if (ec) return make_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::warn(kLogTarget, "Failed to read directory entry: {}", ec.message());
      break;
    }
    const fs::directory_entry& entry = *it;
    std::error_code st_ec;
    // status follows symlinks, so a link to a regular file is accepted and a dangling one is
    // skipped.
    if (!fs::is_regular_file(fs::status(entry.path(), st_ec))) continue;
    const std::string name = entry.path().filename().string();
    // With a leading dot refused, a name that passes the suffix tests below has a non-empty stem:
    // "a.bin" gives "a".
    if (!is_valid_utf8(name) || name.empty() || name[0] == '.' || name.size() < 4) continue;
    std::string stem;
    const bool is_bin = ends_with(name, ".bin");
    if (is_bin)
      stem = name.substr(0, name.size() - 4);
    else if (ends_with(name, ".gguf"))
      stem = name.substr(0, name.size() - 5);
    else
      continue;
    if (known.count(name)) continue;

    // The catalogue is asked before the custom path, so a recognised file gets the catalogue's id
    // and details instead of its stem.
    if (auto found = find_catalog_file(name, nullptr)) {
      auto record = catalog::model_info_from_catalog(*found->first, found->second, {0, true, false});
      if (map.count(record.id)) continue;
      log::info(kLogTarget, "Discovered catalog quant in models dir: {} ({})", record.id, name);
      std::string id = record.id;
      map.emplace(std::move(id), std::move(record));
      continue;
    }
    // The stem is the id, so "voice.bin" and "voice.gguf" compete for "voice" and whichever the
    // directory lists first wins.
    if (map.count(stem)) continue;
    std::string readable = readable_stem(stem);
    std::error_code size_ec;
    uint64_t size = fs::file_size(entry.path(), size_ec);
    // An unreadable size does not drop the model; it is listed with 0 bytes.
    if (size_ec) {
      log::warn(kLogTarget, "Failed to get metadata for {}: {}", name, size_ec.message());
      size = 0;
    }
    GgufMetadata meta = is_bin ? GgufMetadata{} : read_gguf_metadata(entry.path());
    std::string display = metadata_display_name(meta).value_or(readable);
    ModelInfo m = discovered_record(stem, display, "Not officially supported", name, LocalSource{}, size);
    // This flag decides what happens when the file disappears: a custom record is erased, not kept
    // as a model that could be downloaded.
    m.is_custom = true;
    apply_metadata(m, meta);
    log::info(kLogTarget, "Discovered custom sonvex model: {} ({}, {} MB, streaming={})", stem, name, m.size_mb,
              m.supports_streaming ? "true" : "false");
    map.emplace(stem, std::move(m));
  }
  return Status::success();
}

// Follows the cache layout from models--<repo> through refs/<revision> to a commit, then lists
// snapshots/<commit>. A root or repository that fails at any step is skipped, so nothing is
// reported to the caller.
void ModelManager::scan_hf_cache(ModelMap& map) {
  for (const auto& root : hf_cache_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    // Rebuilt for each root, so files found under an earlier root are already known here.
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& [id, m] : map)
      if (const auto* hf = as_hugging_face(m.source)) known.emplace(hf->repo_id, m.filename);

    fs::directory_iterator repos(root, ec);
    if (ec) continue;
    for (; repos != fs::directory_iterator(); repos.increment(ec)) {
      if (ec) break;
      const std::string folder = repos->path().filename().string();
      if (folder.size() < 8 || folder.rfind("models--", 0) != 0) continue;
      std::string repo_id;
      // Decoding starts after the eight characters of "models--". A double dash becomes a slash
      // and the extra ++i steps over its second dash, while single dashes stay:
      // "models--acme--tiny-asr" becomes "acme/tiny-asr".
      for (size_t i = 8; i < folder.size(); ++i) {
        if (folder.compare(i, 2, "--") == 0) {
          repo_id += '/';
          ++i;
        } else {
          repo_id += folder[i];
        }
      }
      const fs::path repo = repos->path();
      std::string revision;
      std::error_code ref_ec;
      // refs/main wins; without it the first regular file directly in refs is used, in whatever
      // order the directory returns. Only that one revision is scanned.
      if (fs::is_regular_file(repo / "refs" / "main", ref_ec)) {
        revision = "main";
      } else {
        fs::directory_iterator refs(repo / "refs", ref_ec);
        if (ref_ec) continue;
        for (; refs != fs::directory_iterator(); refs.increment(ref_ec)) {
          if (ref_ec) break;
          std::error_code f_ec;
          std::string n = refs->path().filename().string();
          if (fs::is_regular_file(refs->path(), f_ec) && is_valid_utf8(n)) {
            revision = n;
            break;
          }
        }
        if (revision.empty()) continue;
      }
      auto commit = read_ref_commit(repo / "refs" / revision);
      if (!commit || commit->empty()) continue;
      std::error_code snap_ec;
      fs::directory_iterator files(repo / "snapshots" / *commit, snap_ec);
      if (snap_ec) continue;
      for (; files != fs::directory_iterator(); files.increment(snap_ec)) {
        if (snap_ec) break;
        const std::string name = files->path().filename().string();
        if (name.size() <= 4 || !ends_with(name, ".gguf")) continue;
        if (known.count({repo_id, name})) continue;
        // Ids here contain the repository, as in "acme/tiny-asr/tiny.gguf", so they cannot clash
        // with the slash-free stems of the models folder.
        std::string id = repo_id + "/" + name;
        if (map.count(id)) continue;
        if (auto found = find_catalog_file(name, &repo_id)) {
          auto record = catalog::model_info_from_catalog(*found->first, found->second, {0, true, false});
          log::info(kLogTarget, "Discovered catalog quant in HF cache: {} ({})", record.id, repo_id);
          std::string rid = record.id;
          // emplace keeps a record that already has this id.
          map.emplace(std::move(rid), std::move(record));
          continue;
        }
        GgufMetadata meta = read_gguf_metadata(files->path());
        // Stricter than the models folder scan, which lists a file whatever its architecture.
        if (meta.unknown_architecture) continue;
        std::error_code size_ec;
        // Snapshot entries are usually symlinks to blobs; file_size follows them and returns the
        // size of the real file.
        uint64_t size = fs::file_size(files->path(), size_ec);
        if (size_ec) size = 0;
        // Repeated suffixes are all removed for display, so "x.gguf.gguf" shows as "x"; the id and
        // filename keep the full name.
        std::string fallback = name;
        while (ends_with(fallback, ".gguf")) fallback.resize(fallback.size() - 5);
        std::string display = metadata_display_name(meta).value_or(fallback);
        ModelInfo m = discovered_record(id, display, "From Hugging Face cache: " + repo_id, name,
                                        HuggingFaceSource{repo_id, revision}, size);
        apply_metadata(m, meta);
        log::info(kLogTarget, "Discovered HF cache model: {} ({})", id, repo_id);
        map.emplace(id, std::move(m));
      }
    }
  }
}

// Custom records and non-default quants are erased; others stay listed as not downloaded. An
// unknown id returns without an event.
void ModelManager::mark_model_unavailable(const std::string& id) {
  bool removed = false;
  {
    std::lock_guard lock(registry_->mu);
    ModelInfo* m = find_model_mut(registry_->models, id);
    if (!m) return;
    const auto* hf = as_hugging_face(m->source);
    if (m->is_custom || (hf && catalog::catalog_is_non_default_quant(hf->repo_id, m->filename))) {
      // m and hf point into the record, so neither may be used after the erase.
      registry_->models.erase(id);
      removed = true;
    } else {
      m->is_downloaded = false;
    }
  }
  if (removed)
    log::info(kLogTarget, "Removing vanished discovered model '{}'", id);
  else
    log::info(kLogTarget, "Marking model '{}' as unavailable on disk", id);
  context_.emitter->emit("models-updated", nullptr);
}

void ModelManager::rescan_models() {
  // exchange tests and sets in one step, so of two simultaneous callers only one goes on. Any
  // early return added below must reset the flag, or later rescans will be skipped.
  if (rescan_in_progress_->exchange(true)) {
    log::debug(kLogTarget, "Model rescan already in progress; skipping");
    return;
  }
  // Working on a copy keeps registry_->mu free during the slow disk reads.
  ModelMap copy;
  {
    std::lock_guard lock(registry_->mu);
    copy = registry_->models;
  }
  // Ids present before the scan. The merge takes only ids that are neither in this set nor added
  // to the registry by another thread meanwhile, so changes to existing records in the copy are
  // dropped.
  std::set<std::string> before;
  for (const auto& [id, m] : copy) before.insert(id);
  if (Status s = discover_custom_models(models_dir_, copy); !s.ok())
    log::warn(kLogTarget, "Rescan: failed to discover custom models: {}", s.error());
  scan_hf_cache(copy);
  size_t added = 0;
  {
    std::lock_guard lock(registry_->mu);
    // Only new ids: a record deleted while the scan ran stays deleted.
    for (auto& [id, m] : copy)
      if (!before.count(id) && !registry_->models.count(id)) {
        registry_->models.emplace(id, std::move(m));
        ++added;
      }
  }
  // Both calls lock registry_->mu themselves, so they come after the block above. The status
  // refresh goes first because auto-selection relies on is_downloaded.
  update_download_status();
  auto_select_model();
  if (added) log::info(kLogTarget, "Model rescan discovered {} new model(s)", added);
  context_.emitter->emit("models-updated", nullptr);
  rescan_in_progress_->store(false);
}

}  // namespace velto::models
