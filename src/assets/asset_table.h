// The page's files, compiled into the program: one blob of brotli streams and a
// sorted index over their keys ("/index.html", "/assets/index-x.js", ...). The
// table stays compressed; each lookup decodes one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qavo::assets {

using Bytes = std::vector<std::uint8_t>;

struct AssetEntry {
  std::string_view key;  // one leading "/", "/" between segments
  std::uint32_t offset;  // of the entry's brotli stream in the blob
  std::uint32_t size;    // compressed length
};

class AssetTable {
 public:
  // `entries` must be sorted by key in byte order and stay alive with `blob`.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::uint8_t> blob)
      : entries_(entries), blob_(blob) {}

  // The whole decompressed file, or nothing for a missing key or a stream that
  // does not decode (both count as "not in the table").
  std::optional<Bytes> get(std::string_view key) const;

  // The compressed stream of a key, without decoding it.
  std::optional<std::span<const std::uint8_t>> compressed(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::uint8_t> blob_;
};

// Decodes one complete brotli stream; nothing when it is truncated or corrupt.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stream);

// The table built from the front end and linked into the program (defined by
// the generated source of whichever asset library the executable links).
const AssetTable& embedded_assets();

}  // namespace qavo::assets
