/*
 * Assembles the context in one pass from the embedded assets, the defaults in AppConfig and two
 * optional build macros, then shares the assets and the capability as const objects.
 */
#include "config/app_context.h"

namespace velto::config {
AppContextValue build_app_context(EmbeddedAssets assets) {
  AppContextValue ctx;
  ctx.config.csp = content_security_policy(assets, kAppScheme);
#ifdef VELTO_UPDATER_ENDPOINT
  if (std::string(VELTO_UPDATER_ENDPOINT) != "") ctx.config.updater.endpoints.push_back(VELTO_UPDATER_ENDPOINT);
#endif
#ifdef VELTO_UPDATER_PUBKEY
  ctx.config.updater.pubkey = VELTO_UPDATER_PUBKEY;
#endif
  // The move has to come after the policy above is built, which reads the script hashes from these
  // assets.
  ctx.assets = std::make_shared<const AssetProvider>(std::move(assets));
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = *SemVer::parse(ctx.config.version);
  ctx.package.authors = "Mervale:velto";
  ctx.package.description =
      "Velto: voice typing that understands Hinglish (built on the open-source Nodra voice-typing core)";
  ctx.package.crate_name = "velto";
  ctx.capability = std::make_shared<const Capability>(Capability::application());
  return ctx;
}

}  // namespace velto::config
