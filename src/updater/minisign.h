// Minisign public keys and signatures, and the check of a package against them
// (libsodium: Ed25519, BLAKE2b-512).
//
// Both texts arrive as the standard base64 of the file minisign writes:
//   key:       "untrusted comment: ..." / base64("Ed" + key id(8) + Ed25519 key(32))
//   signature: "untrusted comment: ..." / base64("ED"|"Ed" + key id(8) + signature(64))
//              / "trusted comment: ..." / base64(global signature(64))
// "ED" signs the BLAKE2b-512 digest of the file, "Ed" (legacy) the file itself.
// The global signature covers the signature bytes followed by the trusted comment.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace qavo::updater::minisign {

inline constexpr std::string_view kDifferentKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kUndecodableSignature =
    "The update signature could not be decoded: it must be the contents of the package's .sig file "
    "(minisign), as base64 text";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;  // the third line less "trusted comment: "
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// `text` is the base64 of the public-key file (the configured key).
Result<PublicKey> parse_public_key(std::string_view text);
// `text` is the base64 of the signature file (the manifest's signature).
Result<Signature> parse_signature(std::string_view text);

// Checks a package as its bytes go by, so a large package is read once and
// never held in memory: feed every chunk to update(), then finish().
class PackageCheck {
 public:
  PackageCheck(PublicKey key, Signature signature);
  void update(std::span<const std::uint8_t> chunk);
  // `whole` is the complete package; it is read only for a legacy signature,
  // which signs the bytes themselves (callers map the file).
  Result<void> finish(std::span<const std::uint8_t> whole) const;
  bool needs_whole_package() const { return !signature_.prehashed; }

 private:
  PublicKey key_;
  Signature signature_;
  crypto_generichash_blake2b_state state_{};
};

// The whole check over bytes in memory (tests and small packages).
Result<void> verify(std::string_view public_key_text, std::string_view signature_text,
                    std::span<const std::uint8_t> package);

}  // namespace qavo::updater::minisign
