#pragma once
// The application context the shell is built with: identity and version, the updater's feed
// and key, the embedded front end and the capability that decides what each window may call.
// Every value is fixed when the program is built; the context never changes once made.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/capability.h"
#include "config/embedded_assets.h"
#include "utils/semver.h"

namespace velto::config {

using velto::SemVer;

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one release manifest ("latest.json"); empty: no feed
  std::string pubkey;                  // base64 of a minisign public-key file; empty: no key
};

struct AppConfig {
  std::string product_name = "Velto";
  std::string version = "0.1.6";
  std::string identifier = "co.mervale.velto";
  // Pages read files through the fs plugin: no asset protocol serves the disk.
  bool asset_protocol_enabled = false;
  std::string csp;  // the content security policy sent with every page
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContextValue {
  AppConfig config;
  std::shared_ptr<const AssetProvider> assets;
  PackageInfo package;
  std::shared_ptr<const Capability> capability;
};

// The application scheme the pages are served from ("velto://localhost/...").
inline constexpr const char* kAppScheme = "velto";

// The context from the embedded assets; no other input (the updater's feed and key are build
// settings).
AppContextValue build_app_context(EmbeddedAssets assets);

}  // namespace velto::config
