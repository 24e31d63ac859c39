/*
 * Carries out the page's file commands on worker threads, each limited to what the call's file
 * scope allows. A command reads its arguments, `pin` resolves the path and checks it, and the work
 * is then done by name relative to the pinned folder's descriptor. Using the full path again after
 * that would undo the check, because a folder on the way could have been swapped for a link. Links
 * at the last name are not followed either. Failures travel back as text made by `failed`,
 * `forbidden` or `not_pinned`.
 */
#include "plugins/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/app.h"
#include "framework/files/atomic_file.h"
#include "framework/files/fs_scope.h"
#include "framework/files/unique_fd.h"
#include "framework/uri_text.h"
#include "plugins/path.h"

namespace qavo::plugins::fs {
namespace {

using nlohmann::json;

// For a missing file this reads "No such file or directory (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

InvokeResult failed(std::string_view what, const std::string& path, int err) {
  return InvokeResult::failure(std::string(what) + path + " with error: " + os_error(err));
}

// Without an integer `baseDir` there is no base folder, and a relative path stays relative.
std::optional<std::int64_t> base_dir_of(const json& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("baseDir");
  if (it == options.end() || !it->is_number_integer()) return std::nullopt;
  return path::directory_code(*it);
}

// Only a JSON true counts; a missing option, 1 or "true" reads as false.
bool flag(const json& options, const char* name) {
  if (!options.is_object()) return false;
  auto it = options.find(name);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

struct PathArgs {
  std::string given;  // as the page wrote it (error texts name it)
  json options = json::object();
};

Result<PathArgs> path_args(const Invocation& call) {
  const auto* args = std::get_if<json>(&call.body);
  if (!args || !args->is_object()) return make_error("unexpected invoke body");
  auto path = args->find("path");
  if (path == args->end() || !path->is_string()) {
    return make_error("invalid args `path` for command `" + call.command + "`: a path text is required");
  }
  PathArgs out{path->get<std::string>()};
  // Options of another type are dropped in favour of the empty object, so later lookups find
  // nothing and use their defaults.
  if (auto options = args->find("options"); options != args->end() && options->is_object()) out.options = *options;
  return out;
}

class FsPlugin : public AppPlugin {
 public:
  FsPlugin() {
    add_command("mkdir", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::mkdir); });
    add_command("read_text_file", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::read_text_file); });
    add_command("write_text_file", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::write_text_file); });
    add_command("exists", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::exists); });
    add_command("remove", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::remove); });
  }
  std::string_view name() const override { return "fs"; }

 private:
  using Body = InvokeResult (FsPlugin::*)(const Invocation&);

  void on_pool(Invocation call, Resolve resolve, Body body) {
    // The call moves into the task, but `resolve` is copied because it is still needed below if
    // the pool refuses the task. The method then runs on a worker, so it may block on the disk.
    auto task = [this, call = std::move(call), resolve, body]() mutable { resolve((this->*body)(call)); };
    if (!app_ || !app_->pool().submit(std::move(task))) {
      resolve(InvokeResult::failure("the program is shutting down"));
    }
  }

  // A path argument checked against the scope and pinned beneath the folder
  // that allows it (see FsScope::pin). Refusals carry "forbidden path: ".
  struct Target {
    PinResult pinned;
    std::optional<std::string> failure;  // resolving the argument failed
    bool forbidden() const { return pinned.forbidden; }
    // `failure` has to be looked at first: when it is set, no pin was attempted and `pinned` holds
    // only its initial state.
    bool ok() const { return !failure && pinned.ok(); }
  };

  Target pin(const Invocation& call, const std::string& given, std::optional<std::int64_t> base_dir, bool make_folders = false) {
    Target out;
    auto absolute = resolve_path(given, base_dir, [this](std::int64_t code) { return path::base_directory(*app_, code); });
    if (!absolute) {
      out.failure = absolute.error();
      return out;
    }
    // A call that carries no scope may touch nothing.
    if (!call.access.fs_scope) {
      out.pinned.forbidden = true;
      return out;
    }
    out.pinned = call.access.fs_scope->pin(absolute->string(), make_folders);
    return out;
  }

  static InvokeResult forbidden(const std::string& given) { return InvokeResult::failure("forbidden path: " + given); }

  // The answer for a target that did not pin: its own failure, the refusal,
  // or `what` with the system error of the folder on the way.
  static InvokeResult not_pinned(const Target& target, std::string_view what, const std::string& given) {
    // The order matters: the pin's error number means something only once a resolve failure and a
    // refusal are ruled out.
    if (target.failure) return InvokeResult::failure(*target.failure);
    if (target.forbidden()) return forbidden(given);
    return failed(what, given, target.pinned.error);
  }

  InvokeResult mkdir(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    constexpr std::string_view kWhat = "failed to create directory at path: ";
    bool recursive = flag(args->options, "recursive");
    // With `recursive` the pin is asked to make the missing folders on the way, leaving only the
    // last one to create here.
    Target target = pin(call, args->given, base_dir_of(args->options), recursive);
    if (!target.ok()) return not_pinned(target, kWhat, args->given);
    const PinnedPath& at = target.pinned.path;
    if (at.granted_file) return forbidden(args->given);  // a folder is never the granted file
    if (::mkdirat(at.folder.get(), at.name.c_str(), 0700) == 0) return InvokeResult::success();
    // Kept at once, because the fstatat below may overwrite errno and the answer should name the
    // mkdirat error.
    int err = errno;
    // A recursive call accepts a folder that is already there. A link at the name is refused even
    // if it leads to a folder, and a plain file reports EEXIST.
    if (err == EEXIST && recursive) {
      struct stat st {};
      if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return InvokeResult::success();
        if (S_ISLNK(st.st_mode)) return forbidden(args->given);
      }
    }
    return failed(kWhat, args->given, err);
  }

  InvokeResult read_text_file(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    Target target = pin(call, args->given, base_dir_of(args->options));
    if (!target.ok()) return not_pinned(target, "failed to open file at path: ", args->given);
    const PinnedPath& at = target.pinned.path;
    // O_NOFOLLOW makes a link at the name fail with ELOOP, answered as a refusal. O_NONBLOCK keeps
    // the open from hanging on a named pipe that has no writer.
    UniqueFd fd(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP) return forbidden(args->given);
    if (!fd.valid()) return failed("failed to open file at path: ", args->given, errno);
    // The check is made on the open descriptor, so the file checked is the file read, even if the
    // name is replaced meanwhile.
    if (at.granted_file && !is_regular(fd.get())) return forbidden(args->given);
    http::Bytes content;
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      // An interrupted read is repeated; only a count of zero ends the file. A folder can be
      // opened this way, but its first read fails and is reported below.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("failed to read file at path: ", args->given, errno);
      if (n == 0) break;
      content.insert(content.end(), buffer, buffer + n);
    }
    return InvokeResult::bytes(std::move(content));
  }

  InvokeResult write_text_file(const Invocation& call) {
    http::Bytes data;
    if (const auto* raw = std::get_if<http::Bytes>(&call.body)) {
      data = *raw;
    } else {
      const json& body = std::get<json>(call.body);
      if (!body.is_array()) return InvokeResult::failure("unexpected invoke body");
      for (const auto& v : body) {
        // The body may also be a list of byte values: [72, 105] writes "Hi". A 256, -1 or 1.5
        // refuses the whole call before the disk is touched.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return InvokeResult::failure("unexpected invoke body");
        data.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
      }
    }
    // The body is the content, so path and options travel in headers. The path is percent-encoded
    // there: "/a%20b" names "/a b".
    auto header = http::header(call.headers, "path");
    if (!header) return InvokeResult::failure("missing file path");
    std::string given = percent_decode(*header);
    if (!utf8_valid(given)) return InvokeResult::failure("path is not a valid UTF-8");
    WriteOptions options = parse_write_options(http::header(call.headers, "options"));
    constexpr std::string_view kOpen = "failed to open file at path: ";
    Target target = pin(call, given, options.base_dir);
    if (!target.ok()) return not_pinned(target, kOpen, given);
    const PinnedPath& at = target.pinned.path;

    struct stat st {};
    // The name itself is examined, not what a link points to. The checks below run from refusals
    // to ordinary errors, so a link is forbidden whatever the options say.
    bool present = ::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISLNK(st.st_mode)) return forbidden(given);
    if (present && at.granted_file && !S_ISREG(st.st_mode)) return forbidden(given);
    if (present && S_ISDIR(st.st_mode)) return failed(kOpen, given, EISDIR);
    if (present && options.create_new) return failed(kOpen, given, EEXIST);
    // `create_new` implies creating, so a missing file is an error only when both options are off.
    if (!present && !options.create && !options.create_new) return failed(kOpen, given, ENOENT);

    // Appending works on the existing file in place, whereas the write below replaces the file as
    // a whole.
    if (options.append) return append(at, given, data, options.create_new);
    // Made and renamed in the pinned folder: a link swapped in at the name
    // meanwhile is replaced, not followed.
    auto written = write_file_atomically_at(at.folder.get(), at.name, std::span<const std::uint8_t>(data), 0600);
    if (!written) return InvokeResult::failure("failed to write bytes to file at path: " + given + " with error: " + written.error());
    return InvokeResult::success();
  }

  static bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  InvokeResult append(const PinnedPath& at, const std::string& given, const http::Bytes& data, bool create_new) {
    // O_CREAT can always be set, because the caller has already turned away a missing file that
    // may not be created. O_EXCL makes the open fail if a file appears after the caller's check.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create_new ? O_EXCL : 0);
    UniqueFd fd(::openat(at.folder.get(), at.name.c_str(), flags, 0600));
    if (!fd.valid() && errno == ELOOP) return forbidden(given);
    if (!fd.valid()) return failed("failed to open file at path: ", given, errno);
    if (at.granted_file && !is_regular(fd.get())) return forbidden(given);
    if (!write_all(fd.get(), data)) return failed("failed to write bytes to file at path: ", given, errno);
    // Success is reported only after the data has been flushed to the disk.
    if (::fsync(fd.get()) != 0) return failed("failed to write bytes to file at path: ", given, errno);
    return InvokeResult::success();
  }

  InvokeResult exists(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    Target target = pin(call, args->given, base_dir_of(args->options));
    if (target.failure) return InvokeResult::failure(*target.failure);
    if (target.forbidden()) return forbidden(args->given);
    if (!target.pinned.ok()) return InvokeResult::success(false);  // a folder on the way is missing
    const PinnedPath& at = target.pinned.path;
    struct stat st {};
    // A link counts as existing even when its target is gone, since it is not followed.
    if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return InvokeResult::success(false);
    if (at.granted_file && !S_ISREG(st.st_mode)) return forbidden(args->given);
    return InvokeResult::success(true);
  }

  InvokeResult remove(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    constexpr std::string_view kWhat = "failed to remove path: ";
    bool recursive = flag(args->options, "recursive");
    Target target = pin(call, args->given, base_dir_of(args->options));
    if (!target.ok()) return not_pinned(target, kWhat, args->given);
    const PinnedPath& at = target.pinned.path;
    // A link is removed itself, never what it points to.
    struct stat st {};
    if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(kWhat, args->given, errno);
    // A grant for one file covers removing that file and nothing else, so a recursive request is
    // refused even if the name is a regular file.
    if (at.granted_file && (recursive || !S_ISREG(st.st_mode))) return forbidden(args->given);
    int err = 0;
    if (S_ISDIR(st.st_mode) && recursive) {
      err = remove_tree_at(at.folder.get(), at.name);
    } else if (::unlinkat(at.folder.get(), at.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      err = errno;
    }
    if (err != 0) return failed(kWhat, args->given, err);
    return InvokeResult::success();
  }
};

}  // namespace

// Removes the tree depth first and returns 0 or an error number. It stops at the first error, and
// what was removed by then stays removed. Each level keeps a descriptor open, so a deep tree needs
// as many at once.
int remove_tree_at(int folder, const std::string& name) {
  // If the name has become a link or a file, the open fails, so the walk cannot leave the tree.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `fd` stays
  // usable for the removals below.
  DIR* listing = ::fdopendir(::dup(fd.get()));
  if (!listing) return errno;
  std::vector<std::string> entries;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first and saved before closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  int listed = errno;
  ::closedir(listing);
  if (listed != 0) return listed;
  // The names were collected beforehand, so removing entries does not disturb a running listing.
  for (const auto& entry : entries) {
    struct stat st {};
    if (::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return errno;
    }
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      err = remove_tree_at(fd.get(), entry);
    } else if (::unlinkat(fd.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err != 0) return err;
  }
  // The folder should be empty now; an entry added since the listing makes this fail and is
  // reported.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  return 0;
}

WriteOptions parse_write_options(const std::optional<std::string>& header) {
  WriteOptions out;
  if (!header) return out;
  // The last argument makes a parse error yield a value that is not an object, without an
  // exception. The decoded text is tried first, then the header as it stands. If neither is an
  // object the defaults hold: create or replace, no append.
  json options = json::parse(percent_decode(*header), nullptr, false);
  if (!options.is_object()) options = json::parse(*header, nullptr, false);
  if (!options.is_object()) return out;
  auto boolean = [&](const char* name, bool fallback) {
    auto it = options.find(name);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  out.append = boolean("append", false);
  out.create = boolean("create", true);
  out.create_new = boolean("createNew", false);
  out.base_dir = base_dir_of(options);
  return out;
}

Result<std::filesystem::path> resolve_path(const std::string& given, std::optional<std::int64_t> base_dir,
                                           const std::function<Result<std::filesystem::path>(std::int64_t)>& base) {
  std::string text = given;
  if (text.rfind("file:", 0) == 0) {
    std::string_view rest = std::string_view(text).substr(5);
    if (rest.rfind("//", 0) == 0) {
      rest.remove_prefix(2);
      auto slash = rest.find('/');
      std::string_view host = rest.substr(0, slash);
      // Another host would name a file on a different machine, so it is refused.
      if (!host.empty() && host != "localhost") return make_error("invalid file URL: " + given);
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    // The query and fragment are cut off before decoding, so an encoded %23 survives as a # in the
    // file name.
    text = percent_decode(rest.substr(0, rest.find_first_of("?#")));
  }
  if (text.empty()) return make_error("forbidden path: " + given);
  std::filesystem::path p(text);
  // The base folder is looked up only for a relative path, so an unknown code does no harm to an
  // absolute one.
  if (p.is_relative() && base_dir) {
    auto folder = base(*base_dir);
    if (!folder) return Error{folder.error()};
    p = *folder / p;
  }
  return p;
}

std::unique_ptr<Plugin> plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace qavo::plugins::fs
