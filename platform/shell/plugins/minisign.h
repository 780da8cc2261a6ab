#pragma once
// minisign signature checking over libsodium: a public key (the key file's text) and a
// signature file (its text) verify a message, including the trusted comment's global
// signature. Both the plain (Ed) and the pre-hashed (ED, BLAKE2b-512) forms are accepted.

#include <optional>
#include <string>

#include "utils/result.h"

namespace velto::shell::plugins {

struct MinisignKey {
  unsigned char key_id[8];
  unsigned char public_key[32];
};

// From the text of a public-key file (an "untrusted comment:" line, then the key), or from the
// key line alone.
Result<MinisignKey> parse_minisign_key(const std::string& text);

// Success, or why the message is refused ("the signature was made with another key", ...).
Status minisign_verify(const MinisignKey& key, const std::string& signature_file, const std::string& message);

// Standard base64 decoding; nothing on bad input.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace velto::shell::plugins
