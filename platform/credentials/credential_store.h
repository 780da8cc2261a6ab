#pragma once
// The platform's credential store: where API key texts live instead of the settings file. One
// item per id (a provider id). Implementations: the Secret Service over D-Bus (libsecret), a
// file readable only by the user, and an in-memory store for tests. Calls block the calling
// thread; implementations are safe to call from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace velto::credentials {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's text, nothing when there is no item, or an error when the store cannot be read.
  virtual Result<std::optional<std::string>> get(const std::string& id) = 0;
  // Creates or replaces the item.
  virtual Status set(const std::string& id, const std::string& secret) = 0;
  // Removes the item; removing a missing item succeeds.
  virtual Status remove(const std::string& id) = 0;
  // "secret-service", "file" or "memory", for log lines.
  virtual std::string_view kind() const = 0;
};

// Keeps items in memory. `fail_writes` makes set and remove fail (tests of error reporting).
class InMemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& id) override;
  Status set(const std::string& id, const std::string& secret) override;
  Status remove(const std::string& id) override;
  std::string_view kind() const override { return "memory"; }

  void set_fail_writes(bool fail);
  // Number of get calls so far (tests of caching).
  int get_calls() const;
  std::map<std::string, std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;  // guarded by mu_
  bool fail_writes_ = false;                  // guarded by mu_
  int get_calls_ = 0;                         // guarded by mu_
};

// A JSON object {id: text} in one file of mode 0600, replaced atomically on every change. A
// file found with looser permissions is tightened before it is read. A file that is not a JSON
// object reads as an error; the next write moves it aside ("<name>.corrupt-<unix seconds>").
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path path);
  Result<std::optional<std::string>> get(const std::string& id) override;
  Status set(const std::string& id, const std::string& secret) override;
  Status remove(const std::string& id) override;
  std::string_view kind() const override { return "file"; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<std::map<std::string, std::string>> load_locked();
  Status save_locked(const std::map<std::string, std::string>& items);
  Result<std::map<std::string, std::string>> load_for_write_locked();

  std::filesystem::path path_;
  std::mutex mu_;  // serialises read-modify-write of the file
  bool content_unreadable_ = false;  // guarded by mu_; the last load found no JSON object
};

inline constexpr const char* kCredentialsFileName = "credentials.json";

// The Secret Service store, or nothing when no session bus offers the service (or the library
// was built without libsecret).
std::unique_ptr<CredentialStore> make_secret_service_store();

// The Secret Service when available, else the file "credentials.json" in `data_dir`.
std::shared_ptr<CredentialStore> make_default_credential_store(const std::filesystem::path& data_dir);

}  // namespace velto::credentials
