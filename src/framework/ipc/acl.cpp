/*
 * Decides whether a caller may run a command, and with which scopes. The check looks the full name
 * up among the denied entries, then the allowed ones, and tests the grants' origin and label
 * patterns with the glob matcher. A name with no matching grant is refused. The permission set is
 * only read here.
 */
#include "framework/ipc/acl.h"

namespace qavo {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and resumes after it. With "a*c" on "abcc" the
      // star takes nothing, then "b", then "bc", and the final "c" ends both.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<CommandName> split_command_name(std::string_view full_name) {
  constexpr std::string_view prefix = "plugin:";
  if (full_name.substr(0, prefix.size()) != prefix) {
    return make_error("invalid command name \"" + std::string(full_name) + "\"");
  }
  auto rest = full_name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
    return make_error("invalid command name \"" + std::string(full_name) + "\"");
  }
  return CommandName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

namespace {

// One match in either label list is enough, so a grant with both lists empty matches no caller.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  if (grant.context == ExecutionContext::local) {
    if (!caller.local_origin) return false;
  } else {
    if (caller.local_origin) return false;
    bool url_ok = false;
    for (const auto& pattern : grant.remote_urls) url_ok = url_ok || glob_match(pattern, caller.origin);
    if (!url_ok) return false;
  }
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, caller.window)) return true;
  }
  for (const auto& pattern : grant.webviews) {
    if (glob_match(pattern, caller.webview)) return true;
  }
  return false;
}

Error refused(std::string_view command) {
  return make_error("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace

Result<Access> PermissionSet::check(std::string_view command, const Caller& caller) const {
  if (denied.find(command) != denied.end()) return refused(command);
  auto it = allowed.find(command);
  if (it == allowed.end()) return refused(command);
  Access access;
  bool any = false;
  // Runs through the whole list because several matching grants can each add a scope id; `any` is
  // separate since a matching grant may carry none.
  for (const auto& grant : it->second) {
    if (!grant_matches(grant, caller)) continue;
    any = true;
    if (grant.scope_id) access.scope_ids.push_back(*grant.scope_id);
  }
  if (!any) return refused(command);
  auto name = split_command_name(command);
  if (name && name->plugin == "fs") access.fs_scope = fs_scope;
  return access;
}

}  // namespace qavo
