/*
 * Turns the JSON of an update manifest into a checked Manifest and picks from it the package for
 * the running system. manifest_address fills in the address first; read_manifest then checks the
 * fields with optional_text, rfc3339 and SemVer::parse, and choose_package works on the finished
 * Manifest alone. The first failure ends the reading and comes back as a Result error, so a caller
 * never gets a half-read manifest. The functions share no state; RunningValues supplies both the
 * address values and the platform keys.
 */
#include "updater/manifest.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace qavo::updater {
namespace {

using nlohmann::json;

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty text is found at
// every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string type_name(const json& value) { return value.type_name(); }

// The Result carries a wrong type, the inner optional a field that is absent or null. Callers
// therefore test twice: `!date` for the failure, `*date` for the presence of a value.
Result<std::optional<std::string>> optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return make_error("invalid type: " + type_name(*it) + ", expected a string for `" + name + "`");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Reads exactly `n` decimal digits; "2026" builds up as 2, 20, 202, 2026. `out` stays unset when
// the text is too short, so it may be used only after a true result.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must already be within 1 to 12, because it indexes the table. February has 29 days in
// 2024 and 2000, but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::string manifest_address(std::string_view address_template, const RunningValues& running) {
  std::string out(address_template);
  const std::array<std::pair<std::string_view, std::string>, 4> values = {{
      {"current_version", running.current_version.to_string()},
      {"target", running.target},
      {"arch", running.arch},
      {"bundle_type", running.install_kind},
  }};
  for (const auto& [name, value] : values) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return out;
}

// With "windows", "x86_64" and "nsis" this gives "windows-x86_64-nsis", then "windows-x86_64".
std::vector<std::string> platform_keys(const RunningValues& running) {
  return {running.target + "-" + running.arch + "-" + running.install_kind, running.target + "-" + running.arch};
}

Result<std::string> rfc3339(std::string_view s) {
  // full-date "T" partial-time [time-secfrac] time-offset
  int year, month, day, hour, minute, second;
  // The size tests stand between the calls because digits() vouches only for its own range: after
  // the year four characters are certain, and s[4] needs a fifth. The chain stops at the first
  // failure, so nothing is read past the end.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return make_error("the date is not of the form YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return make_error("the month is out of range");
  if (day < 1 || day > days_in_month(year, month)) return make_error("the day is out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return make_error("a time must follow the date, after \"T\"");
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return make_error("the time is not of the form HH:MM:SS");
  }
  if (hour > 23) return make_error("the hour is out of range");
  if (minute > 59) return make_error("the minute is out of range");
  // A leap second, written as 60, is refused too.
  if (second > 59) return make_error("the second is out of range");
  std::size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    // `start` is the first digit after the point. One to nine digits pass and are kept as written,
    // so ".50" stays ".50".
    std::size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start || at - start > 9) return make_error("the fraction of a second is malformed");
    fraction = "." + std::string(s.substr(start, at - start));
  }
  if (at >= s.size()) return make_error("the time offset is missing");
  std::string offset;
  if (s[at] == 'Z' || s[at] == 'z') {
    offset = "Z";
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return make_error("the time offset is not of the form +HH:MM");
    }
    if (oh > 23 || om > 59) return make_error("the time offset is out of range");
    // "+00:00" and "-00:00" both become "Z". Any other offset is copied as its six characters, and
    // the time itself is not shifted to UTC.
    offset = (oh == 0 && om == 0) ? "Z" : std::string(s.substr(at, 6));
    at += 6;
  } else {
    return make_error("the time offset is missing");
  }
  if (at != s.size()) return make_error("unexpected text after the date-time");
  char head[64];
  // "2026-01-02 03:04:05.50+00:00" comes out as "2026-01-02T03:04:05.50Z".
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return std::string(head) + fraction + offset;
}

Result<Manifest> read_manifest(const json& json) {
  if (!json.is_object()) return make_error("invalid type: " + type_name(json) + ", expected an update manifest object");
  Manifest m;

  // `name` stands in only when there is no `version` key at all; a `version` of null is still
  // chosen and fails the string test below.
  const auto* version = json.contains("version") ? &json["version"] : json.contains("name") ? &json["name"] : nullptr;
  if (!version) return make_error("missing field `version`");
  if (!version->is_string()) return make_error("invalid type: " + type_name(*version) + ", expected a string for `version`");
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = SemVer::parse(text);
  if (!parsed) return Error{parsed.error()};
  m.version = *parsed;

  auto notes = optional_text(json, "notes");
  if (!notes) return Error{notes.error()};
  m.notes = *notes;

  auto date = optional_text(json, "pub_date");
  if (!date) return Error{date.error()};
  if (*date) {
    auto canonical = rfc3339(**date);
    if (!canonical) return make_error("invalid value for `pub_date`: " + canonical.error());
    m.pub_date = *canonical;
  }

  // A null `platforms` counts as absent, but an empty object gives a list that is present and
  // empty. choose_package then reports that no key matched instead of turning to the top-level
  // `url`.
  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return make_error("invalid type: " + type_name(*it) + ", expected an object for `platforms`");
    std::vector<std::pair<std::string, PackageRef>> entries;
    // One malformed entry fails the whole manifest, even when it belongs to another system.
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return make_error("invalid type: " + type_name(entry) + ", expected an object for `" + key + "`");
      auto url = optional_text(entry, "url");
      if (!url) return Error{url.error()};
      auto sig = optional_text(entry, "signature");
      if (!sig) return Error{sig.error()};
      if (!*url) return make_error("missing field `url` in `platforms." + key + "`");
      if (!*sig) return make_error("missing field `signature` in `platforms." + key + "`");
      entries.emplace_back(key, PackageRef{**url, **sig});
    }
    m.platforms = std::move(entries);
  }
  // These two may be missing here, since choose_package asks for them only without `platforms`; a
  // wrong type fails in either case.
  auto url = optional_text(json, "url");
  if (!url) return Error{url.error()};
  m.url = *url;
  auto sig = optional_text(json, "signature");
  if (!sig) return Error{sig.error()};
  m.signature = *sig;
  return m;
}

Result<PackageRef> choose_package(const Manifest& manifest, const RunningValues& running,
                                  const std::optional<std::string>& target_key) {
  if (manifest.platforms) {
    // A given `target_key` replaces the default keys, so nothing is tried after it.
    auto keys = target_key ? std::vector<std::string>{*target_key} : platform_keys(running);
    // The keys form the outer loop so that their order decides, not that of the entries: the key
    // with the install kind wins even if the shorter one is listed first.
    for (const auto& key : keys) {
      for (const auto& [name, ref] : *manifest.platforms) {
        if (name == key) return ref;
      }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return make_error("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
  }
  if (!manifest.url) return make_error("the `url` field was not set on the updater response");
  if (!manifest.signature) return make_error("the `signature` field was not set on the updater response");
  return PackageRef{*manifest.url, *manifest.signature};
}

}  // namespace qavo::updater
