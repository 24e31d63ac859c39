/*
 * Decodes minisign keys and signatures and checks a package against them with libsodium. Each text
 * is base64 around a small text file whose lines hold base64 again, so both parsers decode twice
 * and check line count and byte lengths before copying anything. PackageCheck takes the parsed
 * pair: update() hashes the chunks in order, and finish() gives the verdict once all of them have
 * been fed. verify() runs the same steps over one buffer.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace qavo::updater::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;     // 74
// Far above any real key or signature file; keeps a hostile manifest from
// making us decode megabytes.
constexpr std::size_t kMaxFileText = 4096;

// sodium_init returns a negative value only on failure; 1 means that it was already initialized
// and is fine. Both parsers and the PackageCheck constructor call this, so no order of use is
// required.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way to go on without it
  });
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters carry three bytes, and the extra three leave room for an incomplete group. A
  // 42-byte key is 56 characters: the buffer gets 45 bytes and is cut to 42 below.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium stops at a foreign character without failing, so only the
  // comparison with the end of the text rejects trailing characters. No characters are set to be
  // ignored, hence a line break inside the text is refused as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a minisign file: "\n" or "\r\n" endings, trailing empty lines ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them. An empty line in the middle
  // is kept and counts towards the line totals the parsers demand.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_untrusted_comment(std::string_view line) { return line.starts_with("untrusted comment:"); }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  init_sodium();
  // The size is tested before decoding, so an oversized text costs no allocation.
  auto file = text.size() <= kMaxFileText ? base64_decode(trim(text)) : std::nullopt;
  if (!file) return make_error(std::string(kInvalidEncoding));
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !is_untrusted_comment(lines[0])) return make_error(std::string(kInvalidEncoding));
  auto bytes = base64_decode(trim(lines[1]));
  if (!bytes || bytes->size() != kKeyBytes) return make_error(std::string(kInvalidEncoding));
  // A key is marked "Ed" even when it checks prehashed signatures; "ED" occurs only in signatures.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return make_error(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  // The exact length test above makes these fixed offsets valid: 2 bytes of algorithm, 8 of key
  // id, then 32 of key.
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  init_sodium();
  auto file = text.size() <= kMaxFileText ? base64_decode(trim(text)) : std::nullopt;
  if (!file) return make_error(std::string(kUndecodableSignature));
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 4 || !is_untrusted_comment(lines[0]) || !lines[2].starts_with(kTrustedPrefix)) {
    return make_error(std::string(kInvalidEncoding));
  }
  auto bytes = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  if (!bytes || bytes->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES) {
    return make_error(std::string(kInvalidEncoding));
  }
  Signature sig;
  if ((*bytes)[0] != 'E') return make_error(std::string(kUnsupportedAlgorithm));
  if ((*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return make_error(std::string(kUnexpectedAlgorithm));
  }
  std::copy_n(bytes->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(bytes->begin() + 10, sig.signature.size(), sig.signature.begin());
  // The comment is taken untrimmed, because the global signature covers its exact bytes and a
  // dropped blank would make finish() fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), sig.global_signature.size(), sig.global_signature.begin());
  return sig;
}

PackageCheck::PackageCheck(PublicKey key, Signature signature) : key_(key), signature_(std::move(signature)) {
  init_sodium();
  // Unkeyed, with a 64-byte digest; finish() must ask for the same length.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

void PackageCheck::update(std::span<const std::uint8_t> chunk) {
  if (signature_.prehashed) crypto_generichash_blake2b_update(&state_, chunk.data(), chunk.size());
}

// Both signatures must hold: the first over the package, the second tying the trusted comment to
// it. For a prehashed signature `whole` is ignored, and the result covers just the bytes given to
// update().
Result<void> PackageCheck::finish(std::span<const std::uint8_t> whole) const {
  // The key id is no proof; comparing it first lets a wrong key be reported as such rather than as
  // a failed verification.
  if (!std::equal(key_.key_id.begin(), key_.key_id.end(), signature_.key_id.begin())) {
    return make_error(std::string(kDifferentKey));
  }
  int rc;
  if (signature_.prehashed) {
    auto state = state_;  // finish() leaves the running state as it was
    std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
    crypto_generichash_blake2b_final(&state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.signature.data(), whole.data(), whole.size(), key_.key.data());
  }
  if (rc != 0) return make_error(std::string(kVerificationFailed));
  // The message is the 64 signature bytes with the comment directly behind them, without its
  // prefix or a line ending.
  std::vector<std::uint8_t> global_message(signature_.signature.begin(), signature_.signature.end());
  global_message.insert(global_message.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global_message.data(), global_message.size(),
                                  key_.key.data()) != 0) {
    return make_error(std::string(kVerificationFailed));
  }
  return {};
}

Result<void> verify(std::string_view public_key_text, std::string_view signature_text,
                    std::span<const std::uint8_t> package) {
  auto key = parse_public_key(public_key_text);
  if (!key) return Error{key.error()};
  auto sig = parse_signature(signature_text);
  if (!sig) return Error{sig.error()};
  PackageCheck check(*key, *sig);
  // The package goes to both calls, since a prehashed signature uses it here and a legacy one in
  // finish().
  check.update(package);
  return check.finish(package);
}

}  // namespace qavo::updater::minisign
