// The window-state file as the plug-in reads it at start, and the fit of each
// record to the monitors before it is applied. An input is the file's text;
// its last 64 bytes, when there are as many, also describe two monitors.
//
// What must always hold: a parsed record has every field in its type's range
// and is written back to the same record; a fitted record keeps its frame,
// keeps "no size" as no size, is never larger than a screen can be, and when
// it meets a monitor it lies inside that monitor's work area (as far as the
// work area is large enough for it).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "plugins/window_state.h"

namespace {

using namespace qavo;
using namespace qavo::plugins::window_state;

std::vector<MonitorArea> monitors_of(const std::uint8_t* data, std::size_t size) {
  if (size < 64) return {{0, 0, 1920, 1080, 0, 32, 1920, 1048}};
  std::vector<MonitorArea> monitors(2);
  std::memcpy(monitors.data(), data + size - 64, 64);
  for (auto& m : monitors) {
    m.x %= 1 << 30;
    m.y %= 1 << 30;
    // Real monitors are no larger than X11 allows, and their work area lies inside them.
    m.width = 1 + m.width % 32767;
    m.height = 1 + m.height % 32767;
    m.work_width %= m.width + 1;
    m.work_height %= m.height + 1;
    m.work_x = static_cast<std::int32_t>(m.x + static_cast<std::int64_t>(m.work_x & 0x7fff) % (m.width - m.work_width + 1));
    m.work_y = static_cast<std::int32_t>(m.y + static_cast<std::int64_t>(m.work_y & 0x7fff) % (m.height - m.work_height + 1));
  }
  return monitors;
}

struct Area {
  std::int64_t x, y, width, height;
};

Area work_area(const MonitorArea& m) {
  if (m.work_width > 0 && m.work_height > 0) return {m.work_x, m.work_y, m.work_width, m.work_height};
  return {m.x, m.y, m.width, m.height};
}

bool meets(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, const MonitorArea& m) {
  return x < static_cast<std::int64_t>(m.x) + m.width && x + w > m.x && y < static_cast<std::int64_t>(m.y) + m.height &&
         y + h > m.y;
}

void check_fit(const WindowState& saved, const std::vector<MonitorArea>& monitors) {
  const WindowState fitted = fit_to_monitors(saved, monitors);
  QAVO_FUZZ_CHECK(fitted.decorated, "a restored window keeps its frame");
  const bool sized = saved.width > 0 && saved.height > 0;
  if (!sized) {
    QAVO_FUZZ_CHECK(fitted.width == saved.width && fitted.height == saved.height, "no size stays no size");
  } else {
    QAVO_FUZZ_CHECK(fitted.width >= 1 && fitted.width <= 32767 && fitted.height >= 1 && fitted.height <= 32767,
                    "a restored size is one a screen can hold");
  }
  std::int64_t width = sized ? fitted.width : kSmallestSize.width;
  std::int64_t height = sized ? fitted.height : kSmallestSize.height;
  std::int64_t x = fitted.maximized ? fitted.prev_x : fitted.x;
  std::int64_t y = fitted.maximized ? fitted.prev_y : fitted.y;
  std::int64_t saved_x = saved.maximized ? saved.prev_x : saved.x;
  std::int64_t saved_y = saved.maximized ? saved.prev_y : saved.y;
  const bool placed = std::any_of(monitors.begin(), monitors.end(), [&](const MonitorArea& m) {
    return meets(saved_x, saved_y, sized ? saved.width : kSmallestSize.width,
                 sized ? saved.height : kSmallestSize.height, m);
  });
  if (!placed) return;
  const bool inside = std::any_of(monitors.begin(), monitors.end(), [&](const MonitorArea& m) {
    Area room = work_area(m);
    std::int64_t w = std::min(width, room.width), h = std::min(height, room.height);
    return x >= room.x && y >= room.y && x + w <= room.x + room.width && y + h <= room.y + room.height;
  });
  QAVO_FUZZ_CHECK(inside, "a window placed on a monitor lies inside a work area");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_state(text);
  if (!parsed) {
    QAVO_FUZZ_CHECK(!parsed.error().empty(), "a refused file says why");
    return 0;
  }
  auto again = parse_state(serialize_state(*parsed));
  QAVO_FUZZ_CHECK(again && *again == *parsed, "a written state reads back the same");
  const auto monitors = monitors_of(data, size);
  for (const auto& [label, record] : *parsed) check_fit(record, monitors);
  return 0;
}
