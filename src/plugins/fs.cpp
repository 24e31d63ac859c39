#include "plugins/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/app.h"
#include "framework/atomic_file.h"
#include "framework/fs_scope.h"
#include "framework/uri_text.h"
#include "plugins/path.h"

namespace qavo::plugins::fs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

InvokeResult failed(std::string_view what, const std::string& path, int err) {
  return InvokeResult::failure(std::string(what) + path + " with error: " + os_error(err));
}

std::optional<int> base_dir_of(const json& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find("baseDir");
  if (it == options.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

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
  if (auto options = args->find("options"); options != args->end() && options->is_object()) out.options = *options;
  return out;
}

class FsPlugin : public Plugin {
 public:
  FsPlugin() {
    add_command("mkdir", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::mkdir); });
    add_command("read_text_file", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::read_text_file); });
    add_command("write_text_file", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::write_text_file); });
    add_command("exists", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::exists); });
    add_command("remove", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &FsPlugin::remove); });
  }
  std::string_view name() const override { return "fs"; }

  Result<void> initialize(App& app) override {
    app_ = &app;
    return {};
  }

 private:
  using Body = InvokeResult (FsPlugin::*)(const Invocation&);

  void on_pool(Invocation call, Resolve resolve, Body body) {
    auto task = [this, call = std::move(call), resolve, body]() mutable { resolve((this->*body)(call)); };
    if (!app_ || !app_->pool().submit(std::move(task))) {
      resolve(InvokeResult::failure("the program is shutting down"));
    }
  }

  // The checked, absolute, link-resolved form of a path argument.
  Result<stdfs::path> allowed(const Invocation& call, const std::string& given, std::optional<int> base_dir) {
    auto absolute = resolve_path(given, base_dir, [this](int code) { return path::base_directory(*app_, code); });
    if (!absolute) return Error{absolute.error()};
    if (!call.access.fs_scope) return make_error("forbidden path: " + given);
    auto checked = call.access.fs_scope->check(absolute->string());
    if (!checked) return make_error("forbidden path: " + given);
    return *checked;
  }

  InvokeResult mkdir(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    auto target = allowed(call, args->given, base_dir_of(args->options));
    if (!target) return InvokeResult::failure(target.error());
    if (flag(args->options, "recursive")) {
      auto made = create_folders(*target, 0700);
      if (!made) {
        return InvokeResult::failure("failed to create directory at path: " + args->given + " with error: " + made.error());
      }
      return InvokeResult::success();
    }
    if (::mkdir(target->c_str(), 0700) != 0) return failed("failed to create directory at path: ", args->given, errno);
    return InvokeResult::success();
  }

  InvokeResult read_text_file(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    auto target = allowed(call, args->given, base_dir_of(args->options));
    if (!target) return InvokeResult::failure(target.error());
    int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("failed to open file at path: ", args->given, errno);
    http::Bytes content;
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return failed("failed to read file at path: ", args->given, err);
      }
      if (n == 0) break;
      content.insert(content.end(), buffer, buffer + n);
    }
    ::close(fd);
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
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return InvokeResult::failure("unexpected invoke body");
        data.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
      }
    }
    auto header = http::header(call.headers, "path");
    if (!header) return InvokeResult::failure("missing file path");
    std::string given = percent_decode(*header);
    if (!utf8_valid(given)) return InvokeResult::failure("path is not a valid UTF-8");
    WriteOptions options = parse_write_options(http::header(call.headers, "options"));
    auto target = allowed(call, given, options.base_dir);
    if (!target) return InvokeResult::failure(target.error());

    struct stat st {};
    bool present = ::stat(target->c_str(), &st) == 0;
    if (present && S_ISDIR(st.st_mode)) return failed("failed to open file at path: ", given, EISDIR);
    if (present && options.create_new) return failed("failed to open file at path: ", given, EEXIST);
    if (!present && !options.create && !options.create_new) return failed("failed to open file at path: ", given, ENOENT);
    struct stat folder {};
    if (::stat(target->parent_path().c_str(), &folder) != 0) return failed("failed to open file at path: ", given, errno);
    if (!S_ISDIR(folder.st_mode)) return failed("failed to open file at path: ", given, ENOTDIR);

    if (options.append) return append(*target, given, data);
    auto written = write_file_atomically(*target, std::span<const std::uint8_t>(data), 0600);
    if (!written) return InvokeResult::failure("failed to write bytes to file at path: " + given + " with error: " + written.error());
    return InvokeResult::success();
  }

  InvokeResult append(const stdfs::path& target, const std::string& given, const http::Bytes& data) {
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed("failed to open file at path: ", given, errno);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return failed("failed to write bytes to file at path: ", given, err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return failed("failed to write bytes to file at path: ", given, err);
    }
    ::close(fd);
    return InvokeResult::success();
  }

  InvokeResult exists(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    auto target = allowed(call, args->given, base_dir_of(args->options));
    if (!target) return InvokeResult::failure(target.error());
    struct stat st {};
    return InvokeResult::success(::lstat(target->c_str(), &st) == 0);
  }

  InvokeResult remove(const Invocation& call) {
    auto args = path_args(call);
    if (!args) return InvokeResult::failure(args.error());
    auto checked = allowed(call, args->given, base_dir_of(args->options));
    if (!checked) return InvokeResult::failure(checked.error());
    // A link is removed itself, not what it points to: resolve only its folder.
    auto absolute = resolve_path(args->given, base_dir_of(args->options),
                                 [this](int code) { return path::base_directory(*app_, code); });
    stdfs::path lexical = absolute->lexically_normal();
    if (lexical.filename().empty()) lexical = lexical.parent_path();
    auto target = std::make_optional(lexical.has_parent_path() && lexical != lexical.root_path()
                                         ? resolve_real_path(lexical.parent_path()) / lexical.filename()
                                         : *checked);
    struct stat st {};
    if (::lstat(target->c_str(), &st) != 0) return failed("failed to remove path: ", args->given, errno);
    std::error_code ec;
    if (S_ISDIR(st.st_mode) && flag(args->options, "recursive")) {
      stdfs::remove_all(*target, ec);  // removes links themselves, never what they point to
    } else if (S_ISDIR(st.st_mode)) {
      if (::rmdir(target->c_str()) != 0) ec = std::error_code(errno, std::generic_category());
    } else if (::unlink(target->c_str()) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return failed("failed to remove path: ", args->given, ec.value());
    return InvokeResult::success();
  }

  App* app_ = nullptr;
};

}  // namespace

WriteOptions parse_write_options(const std::optional<std::string>& header) {
  WriteOptions out;
  if (!header) return out;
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

Result<std::filesystem::path> resolve_path(const std::string& given, std::optional<int> base_dir,
                                           const std::function<Result<std::filesystem::path>(int)>& base) {
  std::string text = given;
  if (text.rfind("file:", 0) == 0) {
    std::string_view rest = std::string_view(text).substr(5);
    if (rest.rfind("//", 0) == 0) {
      rest.remove_prefix(2);
      auto slash = rest.find('/');
      std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") return make_error("invalid file URL: " + given);
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    text = percent_decode(rest.substr(0, rest.find_first_of("?#")));
  }
  if (text.empty()) return make_error("forbidden path: " + given);
  std::filesystem::path p(text);
  if (p.is_relative() && base_dir) {
    auto folder = base(*base_dir);
    if (!folder) return Error{folder.error()};
    p = *folder / p;
  }
  return p;
}

std::unique_ptr<Plugin> plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace qavo::plugins::fs
