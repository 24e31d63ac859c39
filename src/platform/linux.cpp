// The Linux implementation of the platform interface.
#include <gtk/gtk.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// POSIX leaves this declaration to the program. `spawn` passes it on, so a child inherits this
// process's environment.
extern char** environ;

namespace qavo::platform {
namespace {

namespace fs = std::filesystem;

class LinuxPlatform final : public Platform {
 public:
  Result<void> random_bytes(std::span<std::uint8_t> out) override {
    // getrandom may deliver less than was asked, so each pass continues at `done`. If 300 bytes
    // are wanted and 256 arrive, the next call asks for 44 at offset 256. An empty span makes no
    // call and succeeds.
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // A signal before the first byte is no failure; the same request is repeated with `done`
        // unchanged.
        if (errno == EINTR) continue;
        return make_error(std::string("the system random source failed: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<fs::path> roaming_data_dir() override {
    // XDG: a relative $XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    // An unset or relative $HOME counts as missing, and the user's passwd entry is tried next,
    // under the same absolute-path rule.
    std::string home_dir = (home && home[0] == '/') ? home : "";
    if (home_dir.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return make_error("the user's data folder cannot be determined (no home folder)");
    return fs::path(home_dir) / ".local" / "share";
  }

  Result<void> spawn(const fs::path& program, const std::vector<std::string>& args) override {
    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants a null-terminated array of mutable pointers. They point into `argv_store`,
    // so it must be complete before this loop: a later push_back could move the strings.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return make_error("failed to start " + program.string() + ": " + std::strerror(rc));
    return {};
  }

  Result<void> start_installer(const fs::path& package, const std::vector<std::string>&) override {
    // Updates here replace the program file (see installed_program); a
    // download is never made executable or started where it lies.
    return make_error("no installer is started on this system: " + package.filename().string());
  }

  UpdateTarget update_target() const override { return {"linux", "x86_64", "appimage"}; }

  void task_dialog(const std::string& title, const std::string& text) override {
    // Unlike gtk_init, this returns false without a display instead of ending the program, so the
    // message is then skipped.
    if (gtk_init_check(nullptr, nullptr)) {
      // The text goes through "%s" so that a percent sign in it is not read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                 "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    }
  }

  Result<fs::path> current_executable() override {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("the program's own path cannot be read: " + ec.message());
    return self;
  }

  Result<fs::path> installed_program() override {
    // An AppImage runs from a read-only mount; its runtime names the image
    // file the user keeps in $APPIMAGE, and that file is what gets replaced.
    if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/') {
      std::error_code ec;
      fs::path file = fs::canonical(image, ec);
      auto self = current_executable();
      if (!ec && fs::is_regular_file(file, ec) && self && !fs::equivalent(file, *self, ec)) {
        // $APPIMAGE can be inherited from another AppImage that started this program, so the image
        // counts only if the executable lies beneath $APPDIR. The added slash keeps /tmp/a from
        // matching /tmp/ab/bin/x.
        const std::string mount = self->string();
        if (const char* dir = std::getenv("APPDIR"); dir && dir[0] == '/' && mount.starts_with(std::string(dir) + "/")) return file;
      }
    }
    return current_executable();
  }
};

}  // namespace

Platform& current() {
  static LinuxPlatform platform;
  return platform;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // On a machine with 8 processors, a process limited to 2 gets 2 here. The count of online
  // processors is used only when this call fails or reports none.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace qavo::platform
