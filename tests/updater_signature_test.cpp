// What these tests catch in the package signature check, against signatures
// made by the `minisign` tool itself: a package accepted with a flipped byte,
// another key, an edited trusted comment or a forged signature line; a
// legacy or prehashed signature of the right key refused; a verdict that
// differs from `minisign -V`; malformed keys and signatures that pass or that
// fail with a text other than the page's.
#include <gtest/gtest.h>

#include <functional>

#include "updater/minisign.h"
#include "updater/test_kit.h"

namespace qavo::updater {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The span borrows the string's storage, so the string must outlive every use of the view. A named
// string passed for the length of one call meets that.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The decoder returns a new buffer that g_free must release, so the bytes are copied out first.
// The copy goes by the returned length, because a decoded key or signature may hold zero bytes.
// The decoder has no way to report bad input, so this helper is for well-formed text.
std::string unbase64(const std::string& text) {
  gsize n = 0;
  guchar* d = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

// Line `index` of a signature text replaced, the text encoded again.
std::string with_line(const std::string& signature_text, std::size_t index, const std::string& line) {
  std::string file = unbase64(signature_text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(file.substr(start, nl - start));
  }
  // A last line without a newline is kept. When the file ends in a newline, `start` equals the
  // size here and no empty line is added.
  if (start < file.size()) lines.push_back(file.substr(start));
  // at() throws when the signature has too few lines, so a wrong index fails the test instead of
  // writing out of bounds.
  lines.at(index) = line;
  std::string out;
  // Each line gets a newline, even a last one that had none before.
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

std::string line_of(const std::string& signature_text, std::size_t index) {
  std::string file = unbase64(signature_text);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// The keys and the package are made once and shared by the whole suite, so a test that needs
// damaged data changes its own copy.
class SignatureTest : public ::testing::Test {
 protected:
  // The folder comes first, because both key pairs and the package are put into it.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    key_ = new KeyPair(make_key_pair(dir_->path(), "update"));
    other_ = new KeyPair(make_key_pair(dir_->path(), "other"));
    package_ = dir_->path() / "package.bin";
    std::string bytes(100000, '\0');
    // 31 is odd, so the byte values run through all 256 before they repeat: 7, 38, 69 and so on.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    spit(package_, bytes);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }

  // Our verdict on `package` and what `minisign -V` says of the same files.
  static std::pair<Result<void>, bool> both_verdicts(const KeyPair& trusted, const std::string& signature_text,
                                                      const std::string& package) {
    fs::path file = dir_->path() / "checked.bin", sig = dir_->path() / "checked.bin.minisig";
    spit(file, package);
    // A signature text is the whole signature file in base64. verify() takes it in that form,
    // while the tool needs the decoded file.
    spit(sig, unbase64(signature_text));
    bool minisign_ok = run({"minisign", "-V", "-q", "-p", trusted.public_file, "-m", file, "-x", sig}) == 0;
    return {minisign::verify(trusted.text, signature_text, bytes_of(package)), minisign_ok};
  }

  static ScratchDir* dir_;
  static KeyPair* key_;
  static KeyPair* other_;
  static fs::path package_;
};

ScratchDir* SignatureTest::dir_ = nullptr;
KeyPair* SignatureTest::key_ = nullptr;
KeyPair* SignatureTest::other_ = nullptr;
fs::path SignatureTest::package_;

TEST_F(SignatureTest, AgreesWithMinisignOnGoodAndTamperedPackages) {
  const std::string package = slurp(package_);
  std::string flipped = package;
  // Flips one bit of byte 50000, which goes from 0xB7 to 0xB6. The length stays the same, so only
  // a check of the content can notice.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string prehashed = sign(*key_, package_);
  const std::string legacy = sign(*key_, package_, /*legacy=*/true);
  const std::string by_other = sign(*other_, package_);
  // Only the trusted comment changes. The signature over the package still holds, so the refusal
  // has to come from the global signature, which covers the comment.
  std::string comment_edited = with_line(prehashed, 2, line_of(prehashed, 2) + " and more");

  struct Case {
    const char* what;
    std::string signature;
    std::string package;
    std::string expected;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"a prehashed signature of the right key", prehashed, package, ""},
      {"a legacy signature of the right key", legacy, package, ""},
      {"a prehashed signature over a package with one flipped byte", prehashed, flipped,
       std::string(minisign::kVerificationFailed)},
      {"a legacy signature over a package with one flipped byte", legacy, flipped,
       std::string(minisign::kVerificationFailed)},
      {"a signature made with another key", by_other, package, std::string(minisign::kDifferentKey)},
      {"a signature whose trusted comment was edited", comment_edited, package,
       std::string(minisign::kVerificationFailed)},
      {"a package that is empty", prehashed, "", std::string(minisign::kVerificationFailed)},
  };
  for (const auto& c : cases) {
    auto [ours, minisign_ok] = both_verdicts(*key_, c.signature, c.package);
    EXPECT_EQ(ours.ok(), c.expected.empty()) << c.what << ": " << ours.error();
    // The tool gives just yes or no, so it is compared on that alone. The error text is checked
    // against the table below.
    EXPECT_EQ(ours.ok(), minisign_ok) << c.what << ": minisign -V disagrees";
    if (!c.expected.empty()) EXPECT_EQ(ours.error(), c.expected) << c.what;
  }
}

TEST_F(SignatureTest, ForgedSignatureLinesAreRefused) {
  const std::string package = slurp(package_);
  const std::string good = sign(*key_, package_);
  std::string raw = unbase64(line_of(good, 1));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74. The offsets changed below rely
  // on this layout.
  ASSERT_EQ(raw.size(), 74u);

  std::string other_id = raw;  // the signature of our key under another key id
  // Byte 2 is the first byte of the key id. Neither signature covers the id, so both still hold
  // and only the comparison of ids can refuse this one.
  other_id[2] ^= 0x55;
  std::string bad_signature = raw;  // right key id, wrong signature bytes
  // Byte 40 lies past the 10 bytes of algorithm and id, so it belongs to the signature itself.
  bad_signature[40] ^= 0x01;
  std::string bad_algorithm = raw;
  // The first letter stays and the second becomes one that neither the legacy nor the prehashed
  // form uses.
  bad_algorithm[1] = 'x';
  // The global signature line has no algorithm or id in front, so byte 0 is already part of the
  // signature.
  std::string bad_global = unbase64(line_of(good, 3));
  bad_global[0] ^= 0x01;

  EXPECT_EQ(minisign::verify(key_->text, with_line(good, 1, base64(other_id)), bytes_of(package)).error(),
            minisign::kDifferentKey);
  EXPECT_EQ(minisign::verify(key_->text, with_line(good, 1, base64(bad_signature)), bytes_of(package)).error(),
            minisign::kVerificationFailed);
  EXPECT_EQ(minisign::verify(key_->text, with_line(good, 3, base64(bad_global)), bytes_of(package)).error(),
            minisign::kVerificationFailed);
  EXPECT_EQ(minisign::verify(key_->text, with_line(good, 1, base64(bad_algorithm)), bytes_of(package)).error(),
            minisign::kUnexpectedAlgorithm);
}

// Each case breaks either the key or the signature and keeps the other good, so the text must come
// from the broken one.
TEST_F(SignatureTest, MalformedKeysAndSignaturesFailWithTheirTexts) {
  const std::string package = slurp(package_);
  const std::string good = sign(*key_, package_);
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string_view expected;
  };
  // The key of another algorithm has 2 + 40 = 42 bytes, the full length of a key line (2 + 8 +
  // 32), so that its length cannot be what refuses it. "EDshort" has 7 bytes where 74 are needed.
  const std::vector<Case> cases = {
      {"a signature that is not base64", key_->text, "not base64 at all!", minisign::kUndecodableSignature},
      {"a signature file of two lines", key_->text, base64("untrusted comment: x\nRWQ=\n"), minisign::kInvalidEncoding},
      {"a signature line of the wrong length", key_->text, with_line(good, 1, base64("EDshort")),
       minisign::kInvalidEncoding},
      {"a trusted comment line without its prefix", key_->text, with_line(good, 2, "comment: x"),
       minisign::kInvalidEncoding},
      {"a global signature that is not base64", key_->text, with_line(good, 3, "%%%"), minisign::kInvalidEncoding},
      {"a key that is not base64", "%%%", good, minisign::kInvalidEncoding},
      {"a key file whose key line is short", base64("untrusted comment: x\nRWQ=\n"), good, minisign::kInvalidEncoding},
      {"a key of another algorithm", base64("untrusted comment: x\n" + base64("Xd" + std::string(40, 'k')) + "\n"),
       good, minisign::kUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    auto result = minisign::verify(c.key, c.signature, bytes_of(package));
    // Stops at a case that wrongly passes, so error() is read only from a failed result.
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
}

TEST_F(SignatureTest, ChunkedCheckGivesTheSameVerdictAsOneBuffer) {
  const std::string package = slurp(package_);
  auto key = minisign::parse_public_key(key_->text);
  auto sig = minisign::parse_signature(sign(*key_, package_));
  ASSERT_TRUE(key && sig);
  minisign::PackageCheck check(*key, *sig);
  // 4093 is odd and so never lines up with a hash block. 100000 bytes make 24 full pieces and a
  // last one of 1768, which the min() cuts to size.
  for (std::size_t at = 0; at < package.size(); at += 4093) {
    check.update(bytes_of(package).subspan(at, std::min<std::size_t>(4093, package.size() - at)));
  }
  EXPECT_TRUE(check.finish({}).ok());
}

}  // namespace
}  // namespace qavo::updater
