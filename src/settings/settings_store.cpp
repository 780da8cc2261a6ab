#include "settings/settings_store.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "lib/data_dirs.h"
#include "logging/log.h"
#include "settings/codec.h"
#include "settings/defaults.h"
#include "settings/log_target.h"
#include "settings/migrations.h"
#include "settings/providers.h"
#include "settings/salvage.h"
#include "utils/atomic_file.h"
#include "utils/utf8.h"

namespace velto::settings {
namespace {

namespace fs = std::filesystem;

// The non-empty key texts of a stored settings value, by provider id.
std::map<std::string, std::string> clear_text_keys(const nlohmann::json& raw) {
  std::map<std::string, std::string> found;
  if (!raw.is_object()) return found;
  auto keys = raw.find("post_process_api_keys");
  if (keys == raw.end() || !keys->is_object()) return found;
  for (const auto& [id, text] : keys->items())
    if (text.is_string() && !text.get_ref<const std::string&>().empty()) found.emplace(id, text.get<std::string>());
  return found;
}

// The stored value as a copy beside the store may keep it: without the API key texts that the
// record holds (in the object form and in the array form alike), since those go to the
// credential store with the record. A text the record could not take is the user's only copy
// and stays.
nlohmann::json without_key_texts(nlohmann::json raw, const std::map<std::string, std::string>& held) {
  const char* member = "post_process_api_keys";
  nlohmann::json* keys = nullptr;
  if (raw.is_object()) {
    if (auto it = raw.find(member); it != raw.end()) keys = &*it;
  } else if (raw.is_array() && settings_field_index(member) < raw.size()) {
    keys = &raw[settings_field_index(member)];
  }
  if (!keys || !keys->is_object()) return raw;
  for (auto& [id, text] : keys->items()) {
    auto kept = held.find(id);
    if (text.is_string() && kept != held.end() && kept->second == text.get_ref<const std::string&>()) text = "";
  }
  return raw;
}

// A stored member that no version of the record knows is carried along until the next write;
// one larger than this is a blob that would be read, copied and rewritten at every change.
constexpr size_t kMaxUnknownMemberBytes = 64 << 10;

size_t text_size(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

std::string name_for_log(const std::string& name) {
  return name.size() <= 64 ? name : utf8_lossy(name.substr(0, 64)) + "...";
}

// Members of the store other than "settings" are read by nothing, nor are large unknown members
// of the stored record: both go at the next save.
void drop_unknown_blobs(JsonFileStore& file) {
  for (const std::string& key : file.keys()) {
    if (key == kSettingsKey) continue;
    log::warn(kTarget, "Dropping '{}' from the settings store: nothing reads it", name_for_log(key));
    file.erase(key);
  }
  std::optional<nlohmann::json> stored = file.get(kSettingsKey);
  if (!stored || !stored->is_object()) return;
  bool dropped = false;
  for (auto it = stored->begin(); it != stored->end();) {
    const size_t size = it.key().size() + text_size(it.value());
    if (!is_settings_field(it.key()) && size > kMaxUnknownMemberBytes) {
      log::warn(kTarget, "Dropping the unknown settings field '{}' ({} bytes)", name_for_log(it.key()), size);
      it = stored->erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) file.set(kSettingsKey, std::move(*stored));
}

}  // namespace

Result<std::shared_ptr<SettingsStore>> SettingsStore::open(Options options) {
  if (!options.credentials) return make_error("Failed to initialize store: no credential store");
  auto file = JsonFileStore::open(options.path, options.auto_save_delay);
  if (!file) return make_error("Failed to initialize store: " + file.error());
  drop_unknown_blobs(**file);
  return std::shared_ptr<SettingsStore>(new SettingsStore(std::move(file).value(), std::move(options.credentials)));
}

SettingsStore::SettingsStore(std::unique_ptr<JsonFileStore> file,
                             std::shared_ptr<credentials::CredentialStore> credentials)
    : file_(std::move(file)), keys_(std::move(credentials)) {}

Status SettingsStore::store_locked(const AppSettings& settings) {
  Status keys = keys_.save_api_keys(settings);
  nlohmann::json value = settings_to_json_value(settings);
  if (!keys.ok()) {
    // A key an older version left in the clear in the file, which the credential store could not
    // take (its file a folder or a FIFO, the disk full): the settings file is no place for it,
    // but it may be the user's only copy. It goes to a copy of the stored value beside the store,
    // readable by the user alone and holding no other key; only while no copy can be written
    // does it stay where it was.
    std::optional<nlohmann::json> previous = file_->get(kSettingsKey);
    std::map<std::string, std::string> stranded;
    for (const auto& [id, text] : clear_text_keys(previous ? *previous : nlohmann::json())) {
      auto held = settings.post_process_api_keys.find(id);
      if (held != settings.post_process_api_keys.end() && held->second == text && keys_.save_failed(id, text))
        stranded.emplace(id, text);
    }
    if (!stranded.empty()) {
      SecretMap others = settings.post_process_api_keys;
      for (const auto& [id, text] : stranded) others.erase(id);
      const auto copy = write_backup(without_key_texts(*previous, others));
      for (const auto& [id, text] : stranded) {
        if (copy) {
          log::warn(kTarget,
                    "The API key of provider '{}' could not be saved to the credential store; it left the settings "
                    "file for {}",
                    id, copy->string());
        } else {
          value["post_process_api_keys"][id] = text;
        }
      }
    }
  }
  file_->set(kSettingsKey, std::move(value));
  return keys;
}

std::optional<fs::path> SettingsStore::write_backup(const nlohmann::json& value) {
  fs::path dir = file_->path().parent_path();
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  fs::path target;
  Result<bool> written = false;
  // A new file under a free name: nothing at a taken one, a link included, is written through.
  for (int n = 0; n < 1000 && written.ok() && !*written; ++n) {
    std::string name = n == 0 ? fmt::format("settings_store.backup-{}.json", secs)
                              : fmt::format("settings_store.backup-{}-{}.json", secs, n);
    target = dir / name;
    written = write_new_file(target, text);
  }
  if (!written.ok() || !*written) {
    log::warn(kTarget, "Could not keep a copy of the stored settings in {}: {}", target.string(),
              written.ok() ? "every name is taken" : written.error());
    return std::nullopt;
  }
  return target;
}

bool SettingsStore::back_up_raw_value(const nlohmann::json& raw, const AppSettings& settings) {
  // The raw value can hold API keys in the clear (files from before keys moved out); the copy
  // keeps only those the record could not take, and is readable by the user alone.
  auto copy = write_backup(without_key_texts(raw, settings.post_process_api_keys));
  if (!copy) {
    log::warn(kTarget, "Leaving the settings store as it is");
    return false;
  }
  log::warn(kTarget, "Kept a copy of the stored settings before repairing them: {}", copy->string());
  return true;
}

AppSettings SettingsStore::load_locked() {
  std::optional<nlohmann::json> stored = file_->get(kSettingsKey);

  if (!stored) {
    AppSettings defaults = default_settings();
    // Keys already in the credential store survive a missing or discarded settings file;
    // saving the blank defaults over them would delete them from the credential store.
    keys_.restore_api_keys(defaults);
    (void)store_locked(defaults);
    if (ensure_post_process_providers(defaults)) {
      keys_.restore_api_keys(defaults);
      (void)store_locked(defaults);
    }
    return defaults;
  }

  const nlohmann::json& raw = *stored;
  AppSettings settings;
  bool decode_failed = false;
  if (auto decoded = decode_settings(raw)) {
    settings = std::move(decoded).value();
  } else {
    decode_failed = true;
    log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error());
    if (!raw.is_object()) {
      log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
      settings = default_settings();
    } else {
      settings = salvage_settings(raw).settings;
    }
  }
  keys_.restore_api_keys(settings);

  bool changed = apply_migrations(settings, raw);
  // Key texts found in the file (written before keys moved out) go to the credential store now
  // rather than staying in the clear until the next change; one that could not be moved in this
  // process stays where it is.
  for (const auto& [id, text] : clear_text_keys(raw))
    if (!keys_.save_failed(id, text)) changed = true;
  // A salvaged or replaced record is always written back.
  changed = changed || decode_failed;
  if (add_missing_default_bindings(settings)) changed = true;

  // The user's data is copied aside before the repaired record replaces it.
  bool may_write = !decode_failed || back_up_raw_value(raw, settings);
  if (changed && may_write) {
    if (Status s = store_locked(settings); !s) log::warn(kTarget, "{}", s.error());
  }
  if (ensure_post_process_providers(settings)) {
    // A provider entry added here has no key text yet: the credential store's key must not be
    // taken for a cleared one and deleted by the write below.
    keys_.restore_api_keys(settings);
    if (may_write) {
      if (Status s = store_locked(settings); !s) log::warn(kTarget, "{}", s.error());
    }
  }
  return settings;
}

AppSettings SettingsStore::get_settings() {
  std::lock_guard lock(mu_);
  return load_locked();
}

Status SettingsStore::write_settings(AppSettings settings) {
  std::lock_guard lock(mu_);
  return store_locked(settings);
}

Result<AppSettings> SettingsStore::update_settings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(mu_);
  AppSettings settings = load_locked();
  change(settings);
  if (Status s = store_locked(settings); !s) return make_error(s.error());
  return settings;
}

Result<AppSettings> SettingsStore::try_update_settings(const std::function<Status(AppSettings&)>& change) {
  std::lock_guard lock(mu_);
  AppSettings settings = load_locked();
  if (Status refused = change(settings); !refused) return make_error(refused.error());
  if (Status s = store_locked(settings); !s) return make_error(s.error());
  return settings;
}

Status SettingsStore::set_api_key(const std::string& id, const std::string& key,
                                  const std::function<Status(AppSettings&)>& check) {
  std::lock_guard lock(mu_);
  AppSettings settings = load_locked();
  if (Status refused = check(settings); !refused) return refused;
  if (Status saved = keys_.save_api_key(id, key); !saved) return saved;
  settings.post_process_api_keys[id] = key;
  // This key is saved; another one still waiting for the credential store is not this call's
  // failure (its own save said so, and says so in the log again).
  if (Status others = store_locked(settings); !others) log::warn(kTarget, "{}", others.error());
  return {};
}

Status SettingsStore::flush() { return file_->flush(); }

// ---- process-wide store ----

namespace {

std::mutex g_default_mu;
std::shared_ptr<SettingsStore> g_default;  // guarded by g_default_mu

void flush_default_store_at_exit() {
  std::shared_ptr<SettingsStore> store;
  {
    std::lock_guard lock(g_default_mu);
    store = g_default;
  }
  if (!store) return;
  if (Status s = store->flush(); !s) std::fprintf(stderr, "Failed to save settings: %s\n", s.error().c_str());
}

}  // namespace

SettingsStore& default_settings_store() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    fs::path dir = app_data_dir();
    SettingsStore::Options options;
    options.path = dir / kSettingsStoreFileName;
    options.credentials = credentials::make_default_credential_store(dir);
    auto store = SettingsStore::open(std::move(options));
    if (!store) {
      log::error(kTarget, "{}", store.error());
      std::fprintf(stderr, "Failed to initialize store: %s\n", store.error().c_str());
      std::abort();
    }
    g_default = std::move(store).value();
    // Pending changes reach the file on a normal exit, before the logger goes away.
    static std::once_flag flush_at_exit;
    std::call_once(flush_at_exit, [] { std::atexit(flush_default_store_at_exit); });
  }
  return *g_default;
}

void set_default_settings_store(std::shared_ptr<SettingsStore> store) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(store);
}

namespace {
// Holds a reference so a concurrent set_default_settings_store cannot destroy the store mid-call.
std::shared_ptr<SettingsStore> current_store() {
  default_settings_store();
  std::lock_guard lock(g_default_mu);
  return g_default;
}
}  // namespace

AppSettings get_settings() { return current_store()->get_settings(); }
Status write_settings(AppSettings settings) { return current_store()->write_settings(std::move(settings)); }
Result<AppSettings> update_settings(const std::function<void(AppSettings&)>& change) {
  return current_store()->update_settings(change);
}
Result<AppSettings> try_update_settings(const std::function<Status(AppSettings&)>& change) {
  return current_store()->try_update_settings(change);
}
Status set_api_key(const std::string& id, const std::string& key, const std::function<Status(AppSettings&)>& check) {
  return current_store()->set_api_key(id, key, check);
}
Status flush_settings() { return current_store()->flush(); }

AppSettings get_settings_logged() {
  AppSettings settings = get_settings();
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "Loaded settings: {}", settings_debug_string(settings));
  return settings;
}

}  // namespace velto::settings
