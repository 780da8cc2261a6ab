#pragma once
// The settings store: the AppSettings record kept under the key "settings" of
// "settings_store.json", with API key texts in the credential store.
//
// Every change goes through one settings lock held across load, change and save, so concurrent
// changes of different fields never overwrite each other:
//
//   settings::update_settings([](settings::AppSettings& s) { s.paste_delay_ms = 40; });
//
// `get_settings` returns a complete, migrated record every time, whatever the file holds: it
// decodes the stored value afresh (no cache of the record), salvages what does not decode,
// migrates, adds missing default bindings, restores API keys and reconciles the built-in
// providers, and writes back only when something changed. Before a salvaged value is replaced,
// the raw stored value is copied beside the store ("settings_store.backup-<unix seconds>.json"),
// without the API key texts that the record took over (they go to the credential store). The
// file never holds a key text: one an older version left there in the clear goes to the
// credential store at the next write, or, when that store cannot take it, to such a copy (with
// only that key in it), and stays in the file only while no copy can be written. Opening drops what
// nothing reads from the file: members other than "settings", and unknown fields of the record
// larger than 64 KiB (smaller ones go at the next write).
//
// The file is saved by the store's auto-save 100 ms after the last change, and on `flush` /
// destruction. Any thread may call any method.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/credentials/credential_store.h"
#include "settings/api_keys.h"
#include "settings/app_settings.h"
#include "settings/json_file_store.h"
#include "utils/result.h"

namespace velto::settings {

inline constexpr const char* kSettingsStoreFileName = "settings_store.json";
inline constexpr const char* kSettingsKey = "settings";

class SettingsStore {
 public:
  struct Options {
    std::filesystem::path path;  // the store file, normally <data dir>/settings_store.json
    std::shared_ptr<credentials::CredentialStore> credentials;  // required
    std::chrono::milliseconds auto_save_delay{100};             // 0: save only on flush/close
  };

  // Fails with "Failed to initialize store: <reason>" when the file's folder cannot be created
  // or an existing file cannot be read.
  static Result<std::shared_ptr<SettingsStore>> open(Options options);

  AppSettings get_settings();

  // Replaces the whole stored record. The record is stored even when an API key cannot be saved
  // to the credential store; that failure is returned (and logged without the key).
  Status write_settings(AppSettings settings);

  // Loads, lets `change` edit the record, and saves it, all under the settings lock. `change`
  // may read settings itself (the lock is re-entrant) but must not wait on another thread that
  // uses this store. Returns the record as saved, or the credential store's failure.
  Result<AppSettings> update_settings(const std::function<void(AppSettings&)>& change);

  // As update_settings, but `change` may refuse: its error is returned and nothing is saved.
  Result<AppSettings> try_update_settings(const std::function<Status(AppSettings&)>& change);

  // Sets the API key of provider `id` (an empty key removes it), under the settings lock: `check`
  // may refuse first (its error is returned); then the credential store takes the key, and only
  // then does the record hold it. A key the credential store cannot take is kept nowhere, not in
  // the record nor in the settings file: the error says why ("The API key was not saved: ...").
  // Once this key is saved the call succeeds, whatever other keys still wait for that store.
  Status set_api_key(const std::string& id, const std::string& key, const std::function<Status(AppSettings&)>& check);

  // Writes pending changes to the file now.
  Status flush();

  const std::filesystem::path& path() const { return file_->path(); }
  // The stored JSON value under "settings", as the file will hold it (tests, diagnostics).
  std::optional<nlohmann::json> stored_value() const { return file_->get(kSettingsKey); }

 private:
  SettingsStore(std::unique_ptr<JsonFileStore> file, std::shared_ptr<credentials::CredentialStore> credentials);
  AppSettings load_locked();
  Status store_locked(const AppSettings& settings);
  bool back_up_raw_value(const nlohmann::json& raw, const AppSettings& settings);
  // Writes `value` to a new file "settings_store.backup-<unix seconds>[-n].json" beside the
  // store, readable by the user only; its path, or nothing (logged) when none can be written.
  std::optional<std::filesystem::path> write_backup(const nlohmann::json& value);

  std::unique_ptr<JsonFileStore> file_;
  // The settings lock: held across every load-change-save sequence and every loader write-back.
  std::recursive_mutex mu_;
  ApiKeyVault keys_;  // guarded by mu_
};

// The process-wide store in the application data folder (portable "Data" folder included). It
// is opened on first use; when it cannot be opened the process ends with "Failed to initialize
// store", since nothing can run without settings.
SettingsStore& default_settings_store();
// Points the process-wide store elsewhere (tests of other modules use a temporary folder);
// nullptr returns to the data-folder store on next use.
void set_default_settings_store(std::shared_ptr<SettingsStore> store);

// The process-wide operations.
AppSettings get_settings();
Status write_settings(AppSettings settings);
Result<AppSettings> update_settings(const std::function<void(AppSettings&)>& change);
Result<AppSettings> try_update_settings(const std::function<Status(AppSettings&)>& change);
Status set_api_key(const std::string& id, const std::string& key, const std::function<Status(AppSettings&)>& check);
// Saves pending changes; the application calls it on exit.
Status flush_settings();
// get_settings, logging "Loaded settings: {}" with the debug form at debug level.
AppSettings get_settings_logged();

}  // namespace velto::settings
