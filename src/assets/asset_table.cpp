#include "assets/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

namespace qavo::assets {

std::optional<std::span<const std::uint8_t>> AssetTable::compressed(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  if (std::size_t{it->offset} + it->size > blob_.size()) return std::nullopt;
  return blob_.subspan(it->offset, it->size);
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  auto stream = compressed(key);
  if (!stream) return std::nullopt;
  return brotli_decode(*stream);
}

std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  struct Release {
    BrotliDecoderState* s;
    ~Release() { BrotliDecoderDestroyInstance(s); }
  } release{state};

  // Decode straight into the result, growing it; text compresses about 3:1, so
  // start at a few times the stream and double from there.
  Bytes out(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (avail_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // NEEDS_MORE_INPUT with all input given is a truncated stream; ERROR is corrupt.
    return std::nullopt;
  }
}

}  // namespace qavo::assets
