/*
 * Checks a message against a key and a signature, both given as text. The text is split into
 * trimmed, non-empty lines, an untrusted comment in front is dropped, and the base64 lines are
 * decoded and held to exact sizes before any offset into them is used. minisign_verify then checks
 * two signatures in turn: one over the message, one over the first signature and its trusted
 * comment.
 */
#include "platform/shell/plugins/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace velto::shell::plugins {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// sodium_init gives 1 when the library was already started, so only a negative result is a
// failure. The static runs it once, also with several threads calling.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::optional<std::string> base64_decode(const std::string& text) {
  if (!init_sodium()) return std::nullopt;
  // Decoding never grows the text (4 characters give at most 3 bytes), so its own length is room
  // enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // The null end pointer makes libsodium fail on trailing characters it cannot decode instead of
  // stopping quietly before them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

Result<MinisignKey> parse_minisign_key(const std::string& text) {
  auto ls = lines(text);
  if (!ls.empty() && ls[0].rfind("untrusted comment:", 0) == 0) ls.erase(ls.begin());
  if (ls.empty()) return make_error("the updater's public key is empty");
  auto raw = base64_decode(ls[0]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return make_error("the updater's public key is not a minisign Ed25519 key");
  MinisignKey key;
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10.
  std::memcpy(key.key_id, raw->data() + 2, 8);
  std::memcpy(key.public_key, raw->data() + 10, 32);
  return key;
}

Status minisign_verify(const MinisignKey& key, const std::string& signature_file, const std::string& message) {
  if (!init_sodium()) return make_error("the signature library could not start");
  auto ls = lines(signature_file);
  if (!ls.empty() && ls[0].rfind("untrusted comment:", 0) == 0) ls.erase(ls.begin());
  if (ls.size() < 3 || ls[1].rfind("trusted comment: ", 0) != 0) return make_error("the signature file is malformed");
  auto sig = base64_decode(ls[0]);
  auto global = base64_decode(ls[2]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return make_error("the signature file is malformed");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return make_error("the signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0) return make_error("the signature was made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  // "ED" signs the 64-byte BLAKE2b hash of the message, "Ed" the message itself.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key);
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                      key.public_key);
  }
  if (bad) return make_error("the signature does not match the file");
  const std::string trusted = ls[1].substr(std::strlen("trusted comment: "));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this very signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key))
    return make_error("the signature's trusted comment does not match");
  return {};
}

}  // namespace velto::shell::plugins
