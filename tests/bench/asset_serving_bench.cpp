// Serving through the asset handler against the floor of brotli-decoding the
// same streams alone: the page plus 500 brand icons, compressed as the release
// build compresses them (quality 11). Prints figures and the ratio; never fails.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/asset_handler.h"

namespace {

using namespace qavo::assets;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The variable size goes in as the room in out and comes back as the length of the stream, so the
// resize cuts the buffer to the bytes written.
Bytes compress(const std::string& data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Volatile, so the compiler must carry out each addition and cannot drop the serving and decoding
// whose results nothing else uses.
volatile std::size_t sink = 0;

}  // namespace

int main() {
  // The real page from the embedded table, and 500 brand-size files.
  auto page = embedded_assets().get("/index.html");
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("/index.html", page ? std::string(page->begin(), page->end()) : std::string("<html></html>"));
  std::vector<fs::path> icons;
  for (const auto& e : fs::directory_iterator(QAVO_BRAND_ICON_DIR)) {
    if (e.path().extension() == ".svg") icons.push_back(e.path());
  }
  // Directory order is unspecified; sorting before the cut to 500 picks the same icons from the
  // same folder each time.
  std::sort(icons.begin(), icons.end());
  if (icons.size() > 500) icons.resize(500);
  for (const auto& p : icons) files.emplace_back("/img/brands/" + p.filename().string(), slurp(p));
  std::sort(files.begin(), files.end());

  std::vector<std::string> keys;
  std::vector<AssetEntry> entries;
  Bytes blob;
  std::vector<std::size_t> plain_sizes;
  for (const auto& [key, data] : files) {
    Bytes stream = compress(data);
    keys.push_back(key);
    // The offset is the blob's size before this stream is appended: streams of 100 and 40 bytes
    // get offsets 0 and 100. The key stays empty until keys has stopped growing and its strings no
    // longer move.
    entries.push_back({{}, static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(stream.size())});
    blob.insert(blob.end(), stream.begin(), stream.end());
    plain_sizes.push_back(data.size());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i].key = keys[i];
  AssetTable table(entries, blob);

  std::vector<qavo::http::Request> requests;
  for (const auto& key : keys) {
    qavo::http::Request r;
    r.method = "GET";
    r.uri = "qavo://localhost" + key;
    requests.push_back(std::move(r));
  }

  const int rounds = 40;
  // Gives the nanoseconds of one pass: the lowest of five trial averages, so a trial slowed by
  // other work drops out. A trial of 80 ms over 40 rounds counts as 2,000,000 ns, printed as
  // 2000.0 us.
  auto best = [&](auto&& body) {
    double best_ns = 1e300;
    for (int trial = 0; trial < 5; ++trial) {
      auto start = Clock::now();
      for (int round = 0; round < rounds; ++round) body();
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
      best_ns = std::min(best_ns, ns);
    }
    return best_ns;
  };

  double served = best([&] {
    for (const auto& r : requests) sink = sink + serve_asset(table, r).body.size();
  });
  // Allocated once, outside the timing, with room for the largest file; files always holds the
  // page, so there is a maximum to take.
  std::vector<std::uint8_t> out(*std::max_element(plain_sizes.begin(), plain_sizes.end()));
  double floor = best([&] {
    for (const auto& e : entries) {
      // Set anew for each entry, because the decoder overwrites it with the decoded length;
      // carried over, a small file would leave too little room for a larger one.
      std::size_t size = out.size();
      BrotliDecoderDecompress(e.size, blob.data() + e.offset, &size, out.data());
      sink = sink + size;
    }
  });

  std::size_t plain = 0;
  for (auto s : plain_sizes) plain += s;
  std::printf("asset serving: %zu files (%zu bytes, %zu compressed)\n", files.size(), plain, blob.size());
  std::printf("  handler            %8.1f us per pass\n", served / 1000);
  std::printf("  brotli decode only %8.1f us per pass (floor)\n", floor / 1000);
  std::printf("  ratio              %8.2fx (target under 1.3x)\n", served / floor);
  return 0;
}
