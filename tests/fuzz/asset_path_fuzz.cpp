// The page origin's path rules over any address. An input is the address,
// a newline, then bytes whose content type is sniffed.
//
// What must always hold: a table key is "/" and non-empty segments other than
// ".", with no "\"; an answer is 200 with the file of the key (or of its
// ".html" or "/index.html" form) or the page itself, or 500; a path with a
// ".." segment only ever gets the page; nothing throws.
#include <brotli/encode.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_handler.h"
#include "fuzz_check.h"

namespace {

using namespace qavo;
using assets::AssetEntry;
using assets::AssetTable;
using assets::Bytes;

const std::map<std::string, std::string> kFiles = {
    {"/assets/app.js", "console.log(1)"},
    {"/docs.html", "<p>docs</p>"},
    {"/docs/index.html", "<p>docs index</p>"},
    {"/img/logo.svg", "<svg/>"},
    {"/index.html", "<!doctype html><title>page</title>"},
    {"/locales/en.json", "{}"},
};

Bytes compress(std::string_view data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Table {
  Table() {
    for (const auto& [key, text] : kFiles) {
      Bytes stream = compress(text);
      entries.push_back({key, static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(stream.size())});
      blob.insert(blob.end(), stream.begin(), stream.end());
    }
  }
  std::vector<AssetEntry> entries;  // keys point into kFiles, which lives as long
  Bytes blob;
};

bool has_dot_dot_segment(std::string_view key) {
  for (std::size_t at = key.find("/.."); at != std::string_view::npos; at = key.find("/..", at + 1)) {
    if (at + 3 == key.size() || key[at + 3] == '/') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table table;
  static const AssetTable assets(table.entries, table.blob);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t end = text.find('\n');
  std::string_view uri = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

  const std::string path = assets::request_path(uri);
  const std::string key = assets::asset_key(path);
  QAVO_FUZZ_CHECK(!key.empty() && key[0] == '/', "a key starts with /");
  QAVO_FUZZ_CHECK(key == "/" || key.back() != '/', "a key has no empty last segment");
  QAVO_FUZZ_CHECK(key.find("//") == std::string::npos, "a key has no empty segment");
  QAVO_FUZZ_CHECK(key.find('\\') == std::string::npos, "a key splits at backslashes");
  QAVO_FUZZ_CHECK(key.find("/./") == std::string::npos && key != "/." &&
                      (key.size() < 2 || key.compare(key.size() - 2, 2, "/.") != 0),
                  "a key has no . segment");

  http::Request request;
  request.method = "GET";
  request.uri = std::string(uri);
  http::Response answer = assets::serve_asset(assets, request);
  QAVO_FUZZ_CHECK(answer.status == 200 || answer.status == 500, "an answer is the file or 500");
  if (answer.status == 200) {
    std::string body(answer.body.begin(), answer.body.end());
    bool expected = false;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
      auto file = kFiles.find(candidate);
      if (file != kFiles.end() && file->second == body) expected = true;
    }
    QAVO_FUZZ_CHECK(expected, "the answer is the file of the key, its .html or index form, or the page");
    if (has_dot_dot_segment(key)) QAVO_FUZZ_CHECK(body == kFiles.at("/index.html"), "a .. path only gets the page");
  }

  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  (void)assets::sniff_content_type(bytes);
  QAVO_FUZZ_CHECK(!assets::content_type(bytes, path).empty(), "every answer has a content type");
  return 0;
}
