/*
 * Stores API keys through libsecret, one item per provider id, and chooses the store the program
 * uses. The choice first looks for signs of a session bus, then makes a trial lookup. If both
 * succeed, the keyring store is wrapped together with the credentials file; otherwise the file is
 * used alone. All calls of one store share a single cancellable, so one cancel reaches whichever
 * is running.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/credentials/credential_store.h"

namespace velto::credentials {
namespace {

// Static, so the pointer stays valid for every call. The entry with a null name ends the attribute
// list.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {
      "co.mervale.velto.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"provider", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error and frees it after copying its message. Null is accepted and gives
// "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore : public CredentialStore {
 public:
  SecretServiceStore() : cancellable_(g_cancellable_new()) {}
  ~SecretServiceStore() override { g_object_unref(cancellable_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Result<std::optional<std::string>> get(const std::string& id) override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(api_key_schema(), cancellable_, &error, "provider", id.c_str(), nullptr);
    // The error is checked before the pointer, because a null secret alone only means that nothing
    // is stored for this id.
    if (error) return make_error(fmt::format("Secret Service lookup failed: {}", take_error(error)));
    if (!secret) return std::optional<std::string>();
    std::string text = secret;
    // Memory from libsecret goes back through its own free function, so the text is copied first.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(text));
  }

  Status set(const std::string& id, const std::string& secret) override {
    GError* error = nullptr;
    std::string label = fmt::format("Velto API key ({})", id);
    gboolean ok = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             cancellable_, &error, "provider", id.c_str(), nullptr);
    if (!ok || error) return make_error(fmt::format("Secret Service store failed: {}", take_error(error)));
    return {};
  }

  Status remove(const std::string& id) override {
    GError* error = nullptr;
    // The returned boolean is ignored: it is false also when no item matched, and removing an
    // absent key counts as success.
    secret_password_clear_sync(api_key_schema(), cancellable_, &error, "provider", id.c_str(), nullptr);
    if (error) return make_error(fmt::format("Secret Service removal failed: {}", take_error(error)));
    return {};
  }

  std::string_view kind() const override { return "secret-service"; }
  // A call waiting on a prompt gives up (and the prompt is dismissed).
  void cancel() override { g_cancellable_cancel(cancellable_); }

 private:
  GCancellable* cancellable_;
};

bool session_bus_present() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    // With the error_code overload a failed check yields false instead of throwing.
    return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
  }
  return false;
}

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  if (!session_bus_present()) return nullptr;
  // A lookup that finds nothing proves the service answers; an error means no usable service.
  auto store = std::make_unique<SecretServiceStore>();
  if (!store->get("velto-availability-probe").ok()) return nullptr;
  return store;
}

std::shared_ptr<CredentialStore> make_default_credential_store(const std::filesystem::path& data_dir) {
  if (auto secret_service = make_secret_service_store())
    return std::make_shared<KeyringCredentialStore>(std::move(secret_service), data_dir / kCredentialsFileName);
  return std::make_shared<FileCredentialStore>(data_dir / kCredentialsFileName);
}

}  // namespace velto::credentials
