// The minisign signature reader and the package check, against a key pair
// made when the target starts. An input is a signature file's text, in which
// "$SIG" (a prehashed signature line), "$LEGACY" (a legacy one) and "$GLOBAL"
// (the global signature over that line's signature and the trusted comment
// on the input's line that starts "trusted comment: ") stand for this run's genuine
// values; a text that then starts with "untrusted comment:" is base64-encoded
// as the manifest carries it, anything else is given as it is.
//
// What must always hold: nothing throws or reads out of bounds; a signature
// is accepted only when libsodium itself verifies both its signatures with
// the key, and its trusted comment is the file's own line.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "updater/minisign.h"

namespace {

using namespace qavo::updater;
using Bytes = std::vector<std::uint8_t>;

const std::string kPackage = "the bytes of an update package\n";

std::string base64(const Bytes& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void replace_all(std::string& text, std::string_view token, const std::string& value) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

struct Signer {
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
    randombytes_buf(key_id.data(), key_id.size());
    Bytes file = bytes_of("Ed");
    file.insert(file.end(), key_id.begin(), key_id.end());
    file.insert(file.end(), public_key.begin(), public_key.end());
    public_key_text = base64(bytes_of("untrusted comment: minisign public key\n" + base64(file) + "\n"));

    std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
    crypto_generichash_blake2b(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(kPackage.data()),
                               kPackage.size(), nullptr, 0);
    crypto_sign_detached(prehashed.data(), nullptr, digest.data(), digest.size(), secret_key.data());
    crypto_sign_detached(legacy.data(), nullptr, reinterpret_cast<const std::uint8_t*>(kPackage.data()),
                         kPackage.size(), secret_key.data());
  }

  std::string line(std::string_view algorithm, const std::array<std::uint8_t, crypto_sign_BYTES>& sig) const {
    Bytes bytes = bytes_of(algorithm);
    bytes.insert(bytes.end(), key_id.begin(), key_id.end());
    bytes.insert(bytes.end(), sig.begin(), sig.end());
    return base64(bytes);
  }

  std::string global(const std::array<std::uint8_t, crypto_sign_BYTES>& sig, std::string_view comment) const {
    Bytes message(sig.begin(), sig.end());
    message.insert(message.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> out{};
    crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret_key.data());
    return base64(Bytes(out.begin(), out.end()));
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> prehashed{}, legacy{};
  std::string public_key_text;
};

// Whether libsodium, on its own, takes the parsed signature for one of this key over the package.
bool genuinely_signed(const Signer& signer, const minisign::Signature& sig) {
  if (sig.key_id != signer.key_id) return false;
  std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
  crypto_generichash_blake2b(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(kPackage.data()),
                             kPackage.size(), nullptr, 0);
  const bool first = sig.prehashed
                         ? crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                                       signer.public_key.data()) == 0
                         : crypto_sign_verify_detached(sig.signature.data(),
                                                       reinterpret_cast<const std::uint8_t*>(kPackage.data()),
                                                       kPackage.size(), signer.public_key.data()) == 0;
  Bytes message(sig.signature.begin(), sig.signature.end());
  message.insert(message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return first && crypto_sign_verify_detached(sig.global_signature.data(), message.data(), message.size(),
                                              signer.public_key.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)minisign::parse_public_key(raw);

  std::string text = raw;
  const bool legacy = text.find("$LEGACY") != std::string::npos &&
                      (text.find("$SIG") == std::string::npos || text.find("$LEGACY") < text.find("$SIG"));
  replace_all(text, "$SIG", signer.line("ED", signer.prehashed));
  replace_all(text, "$LEGACY", signer.line("Ed", signer.legacy));
  if (text.find("$GLOBAL") != std::string::npos) {
    std::string_view comment;
    if (std::size_t at = text.find("\ntrusted comment: "); at != std::string::npos) {
      comment = std::string_view(text).substr(at + 18);
      comment = comment.substr(0, comment.find('\n'));
      if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    }
    replace_all(text, "$GLOBAL", signer.global(legacy ? signer.legacy : signer.prehashed, std::string(comment)));
  }
  const bool encoded = text.starts_with("untrusted comment:");
  const std::string file_text = text;
  if (encoded) text = base64(bytes_of(text));

  auto parsed = minisign::parse_signature(text);
  auto verified = minisign::verify(signer.public_key_text, text, bytes_of(kPackage));
  if (!verified) {
    QAVO_FUZZ_CHECK(!verified.error().empty(), "a refused signature says why");
    return 0;
  }
  QAVO_FUZZ_CHECK(parsed.ok(), "an accepted signature parses");
  QAVO_FUZZ_CHECK(genuinely_signed(signer, *parsed), "only a genuine signature of the key is accepted");
  QAVO_FUZZ_CHECK(parsed->trusted_comment.find('\n') == std::string::npos, "a trusted comment is one line");
  if (encoded) {
    QAVO_FUZZ_CHECK(file_text.find("\ntrusted comment: " + parsed->trusted_comment) != std::string::npos,
                    "the trusted comment is the file's own line");
  }
  return 0;
}
