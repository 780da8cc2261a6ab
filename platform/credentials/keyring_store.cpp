/*
 * Keeps API keys in a file and moves them to the keyring from one background thread, so a write
 * returns once the file has it. A read asks the file first, since it holds whatever the keyring
 * has not yet taken, and then the keyring. The first refusal by the keyring ends the moving for
 * good, and later writes stay in the file. The queue and its flags are shared under mu_, and cv_
 * wakes both the mover and those waiting for it to go idle.
 */
#include <fmt/format.h>

#include "logging/log.h"
#include "platform/credentials/credential_store.h"

namespace velto::credentials {
namespace {

constexpr const char* kTarget = "nodra_app_lib::credentials";

}  // namespace

KeyringCredentialStore::KeyringCredentialStore(std::unique_ptr<CredentialStore> keyring, std::filesystem::path file)
    : keyring_(std::move(keyring)), file_(std::move(file)) {
  if (Status s = threads_.spawn_named("velto-keyring", [this](std::stop_token stop) { mover(std::move(stop)); }); !s)
    log::warn(kTarget, "No thread for the Secret Service ({}); API keys stay in {}", s.error(), file_.path().string());
}

KeyringCredentialStore::~KeyringCredentialStore() {
  // Cancelling first ends a keyring call the mover may be blocked in; otherwise the join could
  // wait as long as that call does.
  cancel();
  threads_.stop_and_join();
}

void KeyringCredentialStore::cancel() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  keyring_->cancel();
}

Result<std::optional<std::string>> KeyringCredentialStore::get(const std::string& id) {
  auto held = file_.get(id);
  if (held.ok() && *held) {
    // An empty text marks a removal the keyring has not seen yet.
    if ((*held)->empty()) return std::optional<std::string>();
    return held;
  }
  auto kept = keyring_->get(id);
  // Both errors are reported only when both stores fail. If the file merely has no entry, the
  // keyring's result is returned as it is, error included.
  if (!kept.ok() && !held.ok()) return make_error(fmt::format("{}; {}", held.error(), kept.error()));
  return kept;
}

Status KeyringCredentialStore::set(const std::string& id, const std::string& secret) {
  if (Status s = file_.set(id, secret); !s) return s;
  enqueue({id, secret});
  return {};
}

Status KeyringCredentialStore::remove(const std::string& id) {
  // The empty text hides the keyring's old key until the mover has removed it there.
  if (Status s = file_.set(id, ""); !s) return s;
  enqueue({id, std::nullopt});
  return {};
}

void KeyringCredentialStore::enqueue(Move move) {
  {
    MutexLock lock(mu_);
    if (refused_ || stopping_) return;
    queue_.push_back(std::move(move));
  }
  cv_.notify_all();
}

void KeyringCredentialStore::mover(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { cancel(); });
  for (;;) {
    Move move;
    {
      MutexLock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&]() VELTO_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      move = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Runs without mu_, because a keyring call can block, and enqueue() and cancel() must still
    // get in.
    const Status handed = move.secret ? keyring_->set(move.id, *move.secret) : keyring_->remove(move.id);
    if (handed) {
      // The file lets go of what the keyring now holds, unless a newer write replaced it.
      if (Status s = file_.remove_if(move.id, move.secret.value_or("")); !s)
        log::warn(kTarget, "The API key of provider '{}' is in the Secret Service, but {} still holds it: {}", move.id,
                  file_.path().string(), s.error());
      continue;
    }
    MutexLock lock(mu_);
    // A call ended by cancel() fails too, and must not count as a refusal.
    if (stopping_) return;
    refused_ = true;
    queue_.clear();
    log::warn(kTarget,
              "The Secret Service refused the API key of provider '{}' ({}); API keys stay in {}, readable by you only",
              move.id, handed.error(), file_.path().string());
  }
}

void KeyringCredentialStore::wait_idle() {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() VELTO_REQUIRES(mu_) { return stopping_ || (queue_.empty() && !busy_); });
}

bool KeyringCredentialStore::refused() const {
  MutexLock lock(mu_);
  return refused_;
}

}  // namespace velto::credentials
