/*
 * Turns a request address into an HTTP answer taken from the compressed asset table. serve_asset
 * gets the path from request_path, turns it into a key with asset_key, and tries that key and its
 * fallbacks until one yields a body. content_type then labels the body, asking sniff_content_type
 * about the bytes before it looks at the extension. Nothing is kept between calls.
 */
#include "assets/asset_handler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "framework/ipc_contract.h"
#include "framework/uri_text.h"

namespace qavo::assets {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// The length test comes first because the subtraction would otherwise wrap around for a text
// shorter than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The signature's length comes from its string_view. A signature containing a NUL byte must be
// passed with an explicit length, because conversion from a plain literal stops at the first NUL
// and would compare too little.
bool has_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view sig) {
  return bytes.size() >= at + sig.size() && std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
}

// The HTML openings a browser's sniffer accepts, each followed by a space or ">".
constexpr std::array kHtmlOpenings = {
    "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
    "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};

bool looks_like_html(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' ||
                           text[0] == '\f')) {
    text.remove_prefix(1);
  }
  for (std::string_view opening : kHtmlOpenings) {
    if (!starts_with_ci(text, opening)) continue;
    // With nothing after the opening there is no delimiter to check, so a text that is just "<p"
    // does not count as HTML.
    if (text.size() == opening.size()) continue;
    char next = text[opening.size()];
    // The delimiter keeps short openings from matching longer tags: "<body>" fails for "<b"
    // because an "o" follows, and matches later as "<body".
    if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

// Extensions are stored in lower case without the dot, because content_type lower-cases the path's
// extension before an exact comparison.
struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array kExtensions = {
    Extension{"bin", "application/octet-stream"}, Extension{"css", "text/css"},
    Extension{"less", "text/css"},                Extension{"sass", "text/css"},
    Extension{"styl", "text/css"},                Extension{"csv", "text/csv"},
    Extension{"html", "text/html"},               Extension{"ico", "image/vnd.microsoft.icon"},
    Extension{"js", "text/javascript"},           Extension{"mjs", "text/javascript"},
    Extension{"json", "application/json"},        Extension{"jsonld", "application/ld+json"},
    Extension{"mp4", "video/mp4"},                Extension{"rtf", "application/rtf"},
    Extension{"svg", "image/svg+xml"},            Extension{"txt", "text/plain"},
};

http::Response failure(std::string text) {
  http::Response r;
  r.status = 500;
  r.headers = {{"Access-Control-Allow-Origin", std::string(ipc_contract::kPageOrigin)},
               {"Content-Type", "text/plain"}};
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

std::string request_path(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view origin = ipc_contract::kPageOrigin;
  std::string_view path;
  // The origin must be followed by "/" or the end. Otherwise a longer host name that merely begins
  // with the origin's text would pass; it now leaves the path empty and gives "index.html".
  if (starts_with_ci(uri, origin) && (uri.size() == origin.size() || uri[origin.size()] == '/')) {
    path = uri.substr(origin.size());
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes after the query is cut, so an encoded "?" stays part of the name. An encoded
  // "/" becomes a real one, at which asset_key then splits.
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// For example, "a//./b\c" becomes "/a/b/c", and a path without usable segments becomes "/".
std::string asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  std::size_t i = 0;
  // The bound is inclusive so that the last segment goes through the same code. At i == size the
  // segment is empty and is dropped, and the next step ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    i = end + 1;
  }
  // Not `key = "/"`: GCC 12 takes that for an overlapping copy (-Wrestrict, a false alarm).
  if (key.empty()) key.push_back('/');
  return key;
}

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> b) {
  if (has_at(b, 0, "wOFF") || has_at(b, 0, "wOF2")) return "application/font-woff";
  if (has_at(b, 0, std::string_view("\x00\x01\x00\x00\x00", 5)) || has_at(b, 0, "OTTO")) {
    return "application/font-sfnt";
  }
  if (has_at(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (has_at(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return "image/gif";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return "image/webp";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WAVE")) return "audio/x-wav";
  // Four such common leading bytes say little, so the low byte of the image count must also be
  // non-zero.
  if (has_at(b, 0, std::string_view("\x00\x00\x01\x00", 4)) && b.size() >= 6 && b[4] != 0) {
    return "image/vnd.microsoft.icon";
  }
  // "BM" alone could start ordinary text; the four reserved header bytes must be zero as well.
  if (has_at(b, 0, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0) {
    return "image/bmp";
  }
  // The brand follows the "ftyp" mark at offset 8. Brands not named here are reported as MP4
  // video.
  if (has_at(b, 4, "ftyp")) {
    if (has_at(b, 8, "avif") || has_at(b, 8, "avis")) return "image/avif";
    if (has_at(b, 8, "heic") || has_at(b, 8, "heix")) return "image/heif";
    if (has_at(b, 8, "M4A ")) return "audio/mp4";
    return "video/mp4";
  }
  if (has_at(b, 0, "%PDF-")) return "application/pdf";
  if (has_at(b, 0, "PK\x03\x04")) return "application/zip";
  if (has_at(b, 0, "\x1F\x8B")) return "application/gzip";
  if (has_at(b, 0, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
  // The literal is split because a \x escape takes every hex digit that follows, and the "a" of
  // "asm" is one.
  if (has_at(b, 0, std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (has_at(b, 0, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (has_at(b, 0, "OggS")) return "audio/ogg";
  if (has_at(b, 0, "fLaC")) return "audio/x-flac";
  if (has_at(b, 0, "ID3")) return "audio/mpeg";
  if (looks_like_html(b)) return "text/html";
  if (has_at(b, 0, "<?xml")) return "text/xml";
  return std::nullopt;
}

// The result refers to string literals, so it outlives both arguments.
std::string_view content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared, so "settings" matches no entry and ends as HTML,
  // while "assets/x.JS" gives "js" and text/javascript.
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  for (const auto& [known, type] : kExtensions) {
    if (ext == known) return type;
  }
  return "text/html";
}

http::Response serve_asset(const AssetTable& table, const http::Request& request) {
  const std::string path = request_path(request.uri);
  try {
    const std::string key = asset_key(path);
    std::optional<Bytes> body;
    std::string_view matched;
    std::string candidate;
    // Stops at the first key that yields a body. For "settings/tokens" the order is
    // "/settings/tokens", "/settings/tokens.html", "/settings/tokens/index.html" and
    // "/index.html". An entry that does not decode counts as a miss and moves on to the next key
    // too.
    for (int attempt = 0; attempt < 4 && !body; ++attempt) {
      switch (attempt) {
        case 0: candidate = key; break;
        case 1: candidate = key + ".html"; break;
        case 2: candidate = key + "/index.html"; break;
        default: candidate = "/index.html"; break;
      }
      body = table.get(candidate);
    }
    if (!body) return failure("asset not found: " + path);
    // This is a view into candidate, so it is set only after the loop has stopped changing that
    // string.
    matched = candidate;
    // The test uses the key that was found, not the requested path, so the page served for an
    // in-app route is repaired as well.
    if (ends_with(matched, ".html") && !utf8_valid(*body)) {
      std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      body->assign(text.begin(), text.end());
    }
    http::Response r;
    r.status = 200;
    // The headers must be built before the body is moved out, because content_type reads its
    // bytes.
    r.headers = {{"Access-Control-Allow-Origin", std::string(ipc_contract::kPageOrigin)},
                 {"Content-Type", std::string(content_type(*body, path))}};
    r.body = std::move(*body);
    return r;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace qavo::assets
