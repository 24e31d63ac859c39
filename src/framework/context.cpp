/*
 * Builds page addresses on the configured origin and looks up window entries by label.
 */
#include "framework/context.h"

namespace qavo {

std::string OriginConfig::page_url(const std::string& path) const {
  // All leading slashes go, so "//a.html" and "a.html" give the same address.
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return page_origin() + "/" + p;
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace qavo
