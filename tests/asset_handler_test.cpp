// What these tests catch: a request for the page's origin answered with the wrong
// file, the wrong content type, a missed fallback (in-app routes must get the
// page), a path trick (doubled "/", "\", ".", "..", escapes, case) that finds
// another file, and a corrupt entry that is served instead of skipped.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <brotli/encode.h>

#include "assets/asset_handler.h"

namespace qavo::assets {
namespace {

// Both helpers copy by iterator, so NUL bytes inside the fixtures survive the conversion.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

http::Request request(std::string uri) {
  http::Request r;
  r.method = "GET";
  r.uri = std::move(uri);
  return r;
}

// The buffer starts at the encoder's upper bound for the input. size goes in as the capacity and
// comes back as the length written, so the resize cuts off the unused tail, which would otherwise
// count as trailing bytes.
Bytes compress(std::string_view data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table built the way the build step builds it: sorted keys over one blob.
class TestTable {
 public:
  explicit TestTable(const std::map<std::string, Bytes>& streams) {
    // std::map walks its keys in ascending order, which supplies the sorting. Streams of 10 and 7
    // bytes get the pairs (0, 10) and (10, 7).
    for (const auto& [key, stream] : streams) {
      keys_.push_back(key);
      offsets_.push_back({static_cast<std::uint32_t>(blob_.size()), static_cast<std::uint32_t>(stream.size())});
      blob_.insert(blob_.end(), stream.begin(), stream.end());
    }
    // A second pass, run once keys_ has stopped growing: a push_back can move the strings, and
    // anything pointing into them would then dangle.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], offsets_[i].first, offsets_[i].second});
  }
  AssetTable table() const { return AssetTable(entries_, blob_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets_;
  std::vector<AssetEntry> entries_;
  Bytes blob_;
};

const std::string kPage = "<!DOCTYPE html>\n<html><head><title>Qavo</title></head><body></body></html>\n";
const std::string kScript = "const a = 1; export { a };\n";
// The explicit length of 8 keeps the NUL bytes of the header; without it the string would end
// after "wOF2".
const std::string kWoff2 = std::string("wOF2\x00\x01\x00\x00", 8) + std::string(40, 'x');

// Most entries are well-formed streams. "/broken" is a decoy for the corrupt "/broken.json": when
// the page answers that request, it proves that the fallback does not simply drop the extension.
std::map<std::string, Bytes> fixture_streams() {
  Bytes corrupt = compress("{\"broken\": true}");
  // Half a stream has a plausible start but no end, so the fault only appears while decoding, not
  // when the key is looked up.
  corrupt.resize(corrupt.size() / 2);  // truncated stream
  return {
      {"/index.html", compress(kPage)},
      {"/assets/index-DSpcx99M.js", compress(kScript)},
      {"/assets/index-B1a2.css", compress("#qavoly_app{color:red}")},
      {"/locales/en/main.json", compress("{\"main\":{}}")},
      {"/img/brands/icons.json", compress("[{\"n\":\"x\"}]")},
      {"/img/brands/github.svg", compress("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>")},
      {"/fonts/Lexend-Regular.woff2", compress(kWoff2)},
      {"/fonts/Atkinson.woff", compress(std::string("wOFF\x00\x01\x00\x00", 8) + "rest")},
      {"/manifest.webmanifest", compress("{\"name\":\"Qavo\"}")},
      {"/docs.html", compress("<html><body>docs</body></html>")},
      {"/help/index.html", compress("<html><body>help</body></html>")},
      {"/broken.json", corrupt},
      {"/broken", compress("{\"fallback\":1}")},
      {"/notes.txt", compress("plain words")},
      {"/bad-utf8.html", compress("<html>\xFF\xFEok</html>")},
  };
}

class AssetServing : public ::testing::Test {
 protected:
  // Must stay declared before table_: members are initialized in declaration order, and table_ is
  // made from this one.
  TestTable fixture_{fixture_streams()};
  AssetTable table_ = fixture_.table();

  http::Response get(const std::string& uri) { return serve_asset(table_, request(uri)); }
};

// Checks two steps in a row. request_path cuts query and fragment, decodes escapes and drops one
// closing slash; asset_key then adds the leading slash, turns backslashes around and removes empty
// and "." parts. For "assets/a.js//" the path is "assets/a.js/" and the key "/assets/a.js".
TEST(AssetRequestPath, EachAddressGivesTheRequestPathAndKeyTheRulesName) {
  struct Case {
    std::string uri, path, key;
  };
  // ".." is kept as ordinary text, so such a key matches only an entry with that very name.
  // Malformed escapes such as "%zz" and "%4" stay as written, and a byte that is not UTF-8 becomes
  // U+FFFD. An address of another origin is treated like the bare root.
  const Case cases[] = {
      {"qavo://localhost", "index.html", "/index.html"},
      {"qavo://localhost/", "index.html", "/index.html"},
      {"qavo://localhost/settings?x=1#top", "settings", "/settings"},
      {"qavo://localhost/syncsettings#a?b", "syncsettings", "/syncsettings"},
      {"qavo://localhost/assets/a.js/", "assets/a.js", "/assets/a.js"},
      {"qavo://localhost/assets/a.js//", "assets/a.js/", "/assets/a.js"},  // only one "/" is dropped
      {"qavo://localhost/locales/en/main%2Ejson", "locales/en/main.json", "/locales/en/main.json"},
      {"qavo://localhost/img//brands/./icons.json", "img//brands/./icons.json", "/img/brands/icons.json"},
      {"qavo://localhost/img\\brands\\icons.json", "img\\brands\\icons.json", "/img/brands/icons.json"},
      {"qavo://localhost/a/../index.html", "a/../index.html", "/a/../index.html"},
      {"qavo://localhost/%2e%2e/%2e%2e/etc/passwd", "../../etc/passwd", "/../../etc/passwd"},
      {"qavo://localhost/caf%C3%A9", "caf\xC3\xA9", "/caf\xC3\xA9"},
      {"qavo://localhost/bad%FFbyte", "bad\xEF\xBF\xBD" "byte", "/bad\xEF\xBF\xBD" "byte"},
      {"qavo://localhost/100%25", "100%", "/100%"},
      {"qavo://localhost/odd%zz%4", "odd%zz%4", "/odd%zz%4"},
      {"qavo://localhost/./", ".", "/"},
      {"https://example.com/assets/a.js", "index.html", "/index.html"},   // another origin
      {"qavo://localhost.evil/assets/a.js", "index.html", "/index.html"},  // not our host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(request_path(c.uri), c.path);
    // The key is computed from the result of request_path, not from the expected path, so this
    // line covers the two functions together.
    EXPECT_EQ(asset_key(request_path(c.uri)), c.key);
  }
}

// Content types follow the bytes that are sent, not the address asked for, which is why a missing
// ".js" comes back as text/html. The web manifest gets text/html too: its extension is not a known
// one and its bytes carry no signature.
TEST_F(AssetServing, EachRequestGetsTheFileAndTypeTheRulesGive) {
  struct Case {
    std::string uri, body, type;
  };
  const Case cases[] = {
      {"qavo://localhost/", kPage, "text/html"},
      {"qavo://localhost", kPage, "text/html"},
      {"qavo://localhost/settings", kPage, "text/html"},
      {"qavo://localhost/syncsettings?tab=1", kPage, "text/html"},
      {"qavo://localhost/settings#top", kPage, "text/html"},
      {"qavo://localhost/assets/index-DSpcx99M.js/", kScript, "text/javascript"},
      {"qavo://localhost/assets/index-B1a2.css", "#qavoly_app{color:red}", "text/css"},
      {"qavo://localhost/locales/en/main%2Ejson", "{\"main\":{}}", "application/json"},
      {"qavo://localhost/img//brands/./icons.json", "[{\"n\":\"x\"}]", "application/json"},
      {"qavo://localhost/img/brands/github.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
      {"qavo://localhost/fonts/Lexend-Regular.woff2", kWoff2, "application/font-woff"},
      {"qavo://localhost/manifest.webmanifest", "{\"name\":\"Qavo\"}", "text/html"},
      {"qavo://localhost/notes.txt", "plain words", "text/plain"},
      // Fallbacks: ".html", then "/index.html", then the page.
      {"qavo://localhost/docs", "<html><body>docs</body></html>", "text/html"},
      {"qavo://localhost/help", "<html><body>help</body></html>", "text/html"},
      // A missing script gets the page, and the sniffer sees HTML, not a script.
      {"qavo://localhost/assets/missing-X1.js", kPage, "text/html"},
      // Matching is exact: a capital letter finds nothing.
      {"qavo://localhost/IMG/brands/icons.json", kPage, "text/html"},
      {"qavo://localhost/img/brands/icons.jso", kPage, "text/html"},
      {"qavo://localhost/../index.html", kPage, "text/html"},
      {"qavo://localhost/%2e%2e/%2e%2e/etc/passwd", kPage, "text/html"},
      // A corrupt entry counts as missing: the next key in the order answers.
      {"qavo://localhost/broken.json", kPage, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    http::Response r = get(c.uri);
    // A fallback also answers 200, so the body is what tells a found file from the page.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_of(r.body), c.body);
    EXPECT_EQ(http::header(r.headers, "Content-Type"), c.type);
    EXPECT_EQ(http::header(r.headers, "Access-Control-Allow-Origin"), "qavo://localhost");
    // No policy header is expected on any of these answers; the lookup gives an empty result when
    // the header is absent.
    EXPECT_FALSE(http::header(r.headers, "Content-Security-Policy"));
  }
}

TEST_F(AssetServing, InvalidUtf8InAPageIsReplacedNotSentRaw) {
  http::Response r = get("qavo://localhost/bad-utf8.html");
  // Two invalid bytes give two replacement characters, three bytes apiece in UTF-8, so they are
  // not merged into one.
  EXPECT_EQ(text_of(r.body), "<html>\xEF\xBF\xBD\xEF\xBF\xBDok</html>");
  EXPECT_EQ(http::header(r.headers, "Content-Type"), "text/html");
}

// With no page to fall back on, the chain ends in an error. Its text holds the request path,
// without leading slash or query: "settings", not "/settings?x".
TEST(AssetServingWithoutPage, ATableWithoutThePageAnswers500NamingThePath) {
  TestTable fixture({{"/assets/a.js", compress("x")}});
  http::Response r = serve_asset(fixture.table(), request("qavo://localhost/settings?x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text_of(r.body), "asset not found: settings");
  EXPECT_EQ(http::header(r.headers, "Content-Type"), "text/plain");
  EXPECT_EQ(http::header(r.headers, "Access-Control-Allow-Origin"), "qavo://localhost");
}

TEST(AssetTableLookup, OnlyTheExactKeyFindsAnEntry) {
  // "/a" is a prefix of "/ab", so a lookup that compared only the shorter length could return the
  // wrong neighbour.
  TestTable fixture({{"/a", compress("A")}, {"/ab", compress("AB")}, {"/b", compress("B")}});
  AssetTable table = fixture.table();
  EXPECT_EQ(text_of(*table.get("/a")), "A");
  EXPECT_EQ(text_of(*table.get("/ab")), "AB");
  EXPECT_EQ(text_of(*table.get("/b")), "B");
  // The last miss is given a length of 3 to keep its NUL byte; as a plain literal it would shrink
  // to "/a" and be found.
  const std::string_view misses[] = {"", "/", "/A", "/a ", "a", "/abc", "/c", std::string_view("/a\0", 3)};
  for (std::string_view miss : misses) {
    EXPECT_FALSE(table.get(miss)) << miss;
  }
}

TEST(BrotliDecode, TruncatedCorruptOrTrailingStreamsGiveNothing) {
  const std::string big(200000, 'q');  // forces the output buffer to grow many times
  Bytes good = compress(big);
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(brotli_decode(good));
  EXPECT_EQ(brotli_decode(good)->size(), big.size());

  // One byte short and one byte too many are the smallest possible damage: a decoder that accepts
  // partial output or ignores leftover input would pass larger checks but not these.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes garbage = bytes_of("this is not brotli at all");
  for (const Bytes* b : {&truncated, &trailing, &garbage}) EXPECT_FALSE(brotli_decode(*b));
  // A valid stream of nothing decodes to an empty value, which is different from no value at all.
  EXPECT_EQ(brotli_decode(compress(""))->size(), 0u);
}

// The order of decision is: an ".svg" name first, then a signature in the bytes, then the
// extension, and text/html when nothing fits. So "<html>" in "logo.svg" is still SVG, while PNG
// bytes in "a.json" are an image.
TEST(ContentSniffing, SignaturesWinOverExtensionsExceptForSvg) {
  struct Case {
    std::string bytes, path, type;
  };
  // HTML is recognised after leading white space or a byte order mark and in either case, but the
  // tag name has to end there: "<htmlx>" falls through to the extension. Extensions ignore case
  // too, as "a.STYL" shows, and an empty body is typed by its name alone.
  const Case cases[] = {
      {"wOFF....", "fonts/a.woff", "application/font-woff"},
      {"wOF2....", "fonts/a.bin", "application/font-woff"},
      {"\x89PNG\r\n\x1A\n....", "img/a.json", "image/png"},
      {"GIF89a..", "a", "image/gif"},
      {"%PDF-1.7", "a.txt", "application/pdf"},
      {"  \n<!doctype html><p>", "a.js", "text/html"},
      {"\xEF\xBB\xBF<HTML>", "a.css", "text/html"},
      {"<?xml version=\"1.0\"?><svg/>", "logo.svg", "image/svg+xml"},
      {"<?xml version=\"1.0\"?><a/>", "a.js", "text/xml"},
      {"<html>", "logo.svg", "image/svg+xml"},
      {"<htmlx>", "a.js", "text/javascript"},  // not a tag opening
      {"body{}", "a.STYL", "text/css"},
      {"x", "a.mjs", "text/javascript"},
      {"x", "a.jsonld", "application/ld+json"},
      {"x", "a.csv", "text/csv"},
      {"x", "a.rtf", "application/rtf"},
      {"x", "a.ico", "image/vnd.microsoft.icon"},
      {"x", "a.mp4", "video/mp4"},
      {"x", "a.bin", "application/octet-stream"},
      {"x", "a.unknown", "text/html"},
      {"x", "noextension", "text/html"},
      {"", "empty.json", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(bytes_of(c.bytes), c.path), c.type);
  }
}

}  // namespace
}  // namespace qavo::assets
