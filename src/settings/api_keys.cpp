/*
 * Fills API key texts into settings records and writes them back, with two maps deciding when the
 * credential store is asked. cache_ answers repeat loads and lets a save skip an unchanged key,
 * while unsaved_ holds texts whose write failed so that the bulk save does not retry them. The
 * bulk save carries on past a failing provider and reports the failed ids together, whereas the
 * single save changes the maps only on success.
 */
#include "settings/api_keys.h"

#include "logging/log.h"
#include "settings/log_target.h"

namespace velto::settings {

ApiKeyVault::ApiKeyVault(std::shared_ptr<credentials::CredentialStore> store) : store_(std::move(store)) {}

void ApiKeyVault::restore_api_keys(AppSettings& settings) {
  for (auto& [id, key] : settings.post_process_api_keys) {
    if (!key.empty()) {
      log::register_secret(key);
      continue;
    }
    auto cached = cache_.find(id);
    if (cached == cache_.end()) {
      auto item = store_->get(id);
      if (!item) {
        // Not cached, so the next load asks again (a locked keyring may open later).
        log::warn(kTarget, "Could not read the API key of provider '{}' from the credential store ({}): {}", id,
                  store_->kind(), item.error());
        continue;
      }
      // An absent item is cached too, as an empty optional, so a provider without a key costs one
      // successful lookup, not one per load.
      cached = cache_.emplace(id, *item).first;
    }
    if (cached->second) {
      log::register_secret(*cached->second);
      key = *cached->second;
    }
  }
}

Status ApiKeyVault::save_api_keys(const AppSettings& settings) {
  std::string failed;
  for (const auto& [id, key] : settings.post_process_api_keys) {
    auto cached = cache_.find(id);
    if (!key.empty()) {
      log::register_secret(key);
      // Must come before the cache comparison: a failed key sits in cache_ as well, so that test
      // alone would match and report success.
      if (save_failed(id, key)) {
        failed += failed.empty() ? id : ", " + id;
        continue;
      }
      if (cached != cache_.end() && cached->second == key) continue;
      Status s = store_->set(id, key);
      // Cached even on failure: the running process keeps using the key.
      cache_[id] = key;
      if (!s) {
        log::error(kTarget, "Failed to save the API key of provider '{}' to the credential store ({}): {}", id,
                   store_->kind(), s.error());
        unsaved_[id] = key;
        failed += failed.empty() ? id : ", " + id;
      } else {
        unsaved_.erase(id);
      }
    } else {
      unsaved_.erase(id);
      if (cached != cache_.end() && !cached->second) continue;
      Status s = store_->remove(id);
      cache_[id] = std::nullopt;
      if (!s) {
        log::error(kTarget, "Failed to remove the API key of provider '{}' from the credential store ({}): {}", id,
                   store_->kind(), s.error());
        failed += failed.empty() ? id : ", " + id;
      }
    }
  }
  if (!failed.empty()) return make_error("Failed to save API keys to the credential store for: " + failed);
  return {};
}

Status ApiKeyVault::save_api_key(const std::string& id, const std::string& key) {
  if (!key.empty()) log::register_secret(key);
  Status s = key.empty() ? store_->remove(id) : store_->set(id, key);
  if (!s) {
    log::error(kTarget, "Failed to save the API key of provider '{}' to the credential store ({}): {}", id,
               store_->kind(), s.error());
    return make_error(s.code(), "The API key was not saved: " + s.error());
  }
  // Reached only once the store has accepted the change; a failure returns above with both maps as
  // they were.
  cache_[id] = key.empty() ? std::nullopt : std::optional<std::string>(key);
  unsaved_.erase(id);
  return {};
}

// Compares the text as well as the id: after "k1" fails, "k2" for the same provider gives false
// and is tried.
bool ApiKeyVault::save_failed(const std::string& id, const std::string& text) const {
  auto it = unsaved_.find(id);
  return it != unsaved_.end() && it->second == text;
}

}  // namespace velto::settings
