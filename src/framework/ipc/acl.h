// The permission set and the access check the IPC endpoint runs before any
// command reaches its plug-in. Grants are fixed when the program is built; only
// the file-system scope grows at run time (paths returned by the save dialog).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/files/fs_scope.h"
#include "framework/result.h"

namespace qavo {

enum class ExecutionContext { local, remote };

// One granted permission naming a command.
struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> remote_urls;      // URL patterns; only for remote grants
  std::vector<std::string> windows;          // glob patterns over the whole window label
  std::vector<std::string> webviews;         // glob patterns over the whole web-view label
  std::optional<std::string> scope_id;
};

// Who is calling: the window and web view labels and whether the request's
// origin is one of the program's own local origins.
struct Caller {
  std::string window;
  std::string webview;
  bool local_origin = false;
  std::string origin;                         // as sent, for remote URL patterns
};

// What an allowed command may act on: the scope ids of the matching grants and
// the global scope of its plug-in (the file-system scope for "fs").
struct Access {
  std::vector<std::string> scope_ids;
  std::shared_ptr<FsScope> fs_scope;          // null for other plug-ins
};

struct PermissionSet {
  // Full command name ("plugin:fs|write_text_file") -> its grants.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // Global scope of the "fs" plug-in. Shared so the save dialog can widen it.
  std::shared_ptr<FsScope> fs_scope;

  // The access check. Refusals carry "Command <name> not allowed by ACL".
  Result<Access> check(std::string_view command, const Caller& caller) const;
};

// "plugin:fs|write_text_file" -> {"fs", "write_text_file"}; the name is split
// at the first "|" after the prefix. Fails when the name lacks either part.
struct CommandName {
  std::string plugin;
  std::string command;
};
Result<CommandName> split_command_name(std::string_view full_name);

// Glob match over the whole text: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qavo
