#pragma once
// Moves API key texts between a settings record and the credential store, with a cache so that
// the many settings loads of a running process do not each query the credential store.
// Not thread-safe: the settings store calls it under its settings lock.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials/credential_store.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::settings {

class ApiKeyVault {
 public:
  explicit ApiKeyVault(std::shared_ptr<credentials::CredentialStore> store);

  // Fills every empty key text of the record from the credential store. A non-empty text already
  // in the record (a store written before keys moved out) is kept; the next save moves it.
  void restore_api_keys(AppSettings& settings);

  // Saves every non-empty key text as its provider's item and removes the items of empty ones.
  // A failure is logged (never with the key) and reported; the running process keeps the key
  // in memory either way. A text that failed once is not tried again in this process (the next
  // start does), so a broken credential store does not fill the log at every settings load.
  Status save_api_keys(const AppSettings& settings);

  // Saves one provider's key text as its item, or removes the item when the text is empty, for a
  // key the user sets now: on failure nothing of it is kept (not in the cache, where the next
  // loads would hand it out as stored) and the error says why, for the user. Logged without the
  // key either way.
  Status save_api_key(const std::string& id, const std::string& key);

  // True when `text` is the key of `id` that could not be saved to the credential store.
  bool save_failed(const std::string& id, const std::string& text) const;

 private:
  std::shared_ptr<credentials::CredentialStore> store_;
  // Provider id -> the item's text, or nothing when the store holds no item.
  std::map<std::string, std::optional<std::string>> cache_;
  // Provider id -> the key text whose save failed.
  std::map<std::string, std::string> unsaved_;
};

}  // namespace velto::settings
