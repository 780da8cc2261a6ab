#pragma once
// The platform's credential store: where API key texts live instead of the settings file. One
// item per id (a provider id). Implementations: the Secret Service over D-Bus (libsecret), a
// file readable only by the user, and an in-memory store for tests. Calls block the calling
// thread; implementations are safe to call from any thread.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/task_threads.h"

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
  // Makes calls waiting now (on a prompt, say) and every later call fail at once; for owners
  // that are shutting down. Any thread.
  virtual void cancel() {}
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
  // Removes the item only while its text is `text` (a newer write wins over an older removal).
  Status remove_if(const std::string& id, const std::string& text);

 private:
  Result<std::map<std::string, std::string>> load_locked();
  Status save_locked(const std::map<std::string, std::string>& items);
  Result<std::map<std::string, std::string>> load_for_write_locked();

  std::filesystem::path path_;
  std::mutex mu_;  // serialises read-modify-write of the file
  bool content_unreadable_ = false;  // guarded by mu_; the last load found no JSON object
};

inline constexpr const char* kCredentialsFileName = "credentials.json";

// The Secret Service with a file store beside it. Its calls can wait as long as a prompt stays
// open (a keyring to create or unlock), so writes never wait on it: they go to the file at once
// and a thread of this store's own hands them to the Secret Service in order, removing each from
// the file once the keyring holds it. When the Secret Service refuses one (the user cancels, no
// keyring can be made), that key and every later one stay in the file, as without a keyring,
// and the user is not asked again in this process. A removal leaves an empty text in the file
// until the keyring's item is gone too, so a removed key never comes back. Reads take the
// file's item first, then the Secret Service's.
class KeyringCredentialStore : public CredentialStore {
 public:
  // `keyring` is the Secret Service (or a test double); `file` the fallback file.
  KeyringCredentialStore(std::unique_ptr<CredentialStore> keyring, std::filesystem::path file);
  // Cancels what waits on the Secret Service and joins the thread; writes it has not handed on
  // yet are in the file.
  ~KeyringCredentialStore() override;
  Result<std::optional<std::string>> get(const std::string& id) override;
  Status set(const std::string& id, const std::string& secret) override;
  Status remove(const std::string& id) override;
  std::string_view kind() const override { return keyring_->kind(); }
  void cancel() override;

  // Waits until every write handed over so far has reached the Secret Service or been refused
  // (tests).
  void wait_idle();
  // True once the Secret Service refused a write in this process.
  bool refused() const;

 private:
  struct Move {
    std::string id;
    std::optional<std::string> secret;  // nothing: remove
  };
  void mover(std::stop_token stop);
  void enqueue(Move move);

  std::unique_ptr<CredentialStore> keyring_;
  FileCredentialStore file_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Move> queue_ VELTO_GUARDED_BY(mu_);
  bool busy_ VELTO_GUARDED_BY(mu_) = false;  // a move is in the Secret Service's hands
  bool refused_ VELTO_GUARDED_BY(mu_) = false;
  bool stopping_ VELTO_GUARDED_BY(mu_) = false;
  TaskThreads threads_{"keyring writer"};
};

// The Secret Service store, or nothing when no session bus offers the service (or the library
// was built without libsecret).
std::unique_ptr<CredentialStore> make_secret_service_store();

// The Secret Service, with "credentials.json" in `data_dir` beside it, when available; else that
// file alone.
std::shared_ptr<CredentialStore> make_default_credential_store(const std::filesystem::path& data_dir);

}  // namespace velto::credentials
