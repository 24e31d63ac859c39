// Answers every request on the page's own origin from the asset table: the
// page, its scripts, styles, fonts, images, language files and brand icons.
// Every unknown path yields the single page, so the front end's router can
// show in-app routes. Nothing is read from disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "framework/http.h"

namespace qavo::assets {

// The request path of an address: query and fragment cut, one trailing "/"
// dropped, percent-decoded (invalid UTF-8 becomes U+FFFD), "index.html" for the
// empty path, one leading "/" removed. An address on another origin gives
// "index.html".
std::string request_path(std::string_view uri);

// The table key of a request path: segments split at "/" and "\", empty and
// "." segments dropped (".." is kept, so it can only miss), joined under "/".
std::string asset_key(std::string_view request_path);

// The type a file's leading bytes announce (fonts, images, archives, media,
// HTML and XML text), or nothing when they announce none.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes);

// The Content-Type of an answer: ".svg" paths are always SVG, then the bytes'
// signature, then the request path's extension (an unlisted one is HTML).
std::string_view content_type(std::span<const std::uint8_t> bytes, std::string_view request_path);

// One complete answer: status 200 with the file, or 500 "asset not found: ".
http::Response serve_asset(const AssetTable& table, const http::Request& request);

}  // namespace qavo::assets
