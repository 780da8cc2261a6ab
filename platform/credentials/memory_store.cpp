/*
 * Holds credentials in a map for the life of the object, with one mutex around every access. A
 * switch makes writes fail on demand, and a counter tells how often a read was asked for.
 */
#include "platform/credentials/credential_store.h"

namespace velto::credentials {

Result<std::optional<std::string>> InMemoryCredentialStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  // Counted before the search, so a miss counts as well.
  ++get_calls_;
  auto it = items_.find(id);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status InMemoryCredentialStore::set(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (fail_writes_) return make_error("credential store refused the write");
  items_[id] = secret;
  return {};
}

Status InMemoryCredentialStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (fail_writes_) return make_error("credential store refused the write");
  // Removing an id that is not there succeeds and changes nothing.
  items_.erase(id);
  return {};
}

void InMemoryCredentialStore::set_fail_writes(bool fail) {
  std::lock_guard lock(mu_);
  fail_writes_ = fail;
}

int InMemoryCredentialStore::get_calls() const {
  std::lock_guard lock(mu_);
  return get_calls_;
}

std::map<std::string, std::string> InMemoryCredentialStore::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

}  // namespace velto::credentials
