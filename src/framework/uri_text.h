// Small text helpers shared by the scheme handlers: percent-coding of address
// parts and UTF-8 checks, written once so both handlers decode alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qavo {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with A-Z lowered, for header names and other case-blind ASCII words.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Encodes every byte except A-Z a-z 0-9 - _ . ! ~ * ' ( ), the page's
// encodeURIComponent.
std::string percent_encode_component(std::string_view text);

bool utf8_valid(std::string_view text);
inline bool utf8_valid(std::span<const std::uint8_t> bytes) {
  return utf8_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Valid UTF-8 unchanged; each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace qavo
