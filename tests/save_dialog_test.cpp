// What this test catches in the native save dialog: the page's title, file
// name and "Qavo export files" filter not reaching the GTK chooser, a chosen
// path that comes back wrong, and a cancel that is not reported as nothing.
// It needs a display, so the test runs itself again under its own Xvfb.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"
#include "plugins/dialog.h"

namespace qavo::plugins::dialog {
namespace {

namespace fs = std::filesystem;

// Just enough of an app for the picker: no window, so the dialog has no parent.
class NoWindowApp final : public App {
 public:
  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return text_; }
  const std::vector<std::string>& args() const override { return args_; }
  const fs::path& app_data_dir() const override { return path_; }
  platform::Platform& platform() const override { std::abort(); }
  const PluginRegistry& plugins() const override { return plugins_; }
  WorkerPool& pool() override { std::abort(); }
  Window* window(std::string_view) override { return nullptr; }
  void eval_script(std::string_view, std::string) override {}
  void exit(int) override {}

 private:
  AppContext context_;
  std::string text_;
  std::vector<std::string> args_;
  fs::path path_;
  PluginRegistry plugins_;
};

GtkFileChooserDialog* open_chooser() {
  GtkFileChooserDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

struct Seen {
  std::string title, name, filter;
  std::optional<std::string> result;
  bool done = false;
};

// Opens the picker, lets `act` work on the dialog once it shows, and returns
// what the dialog looked like and what the picker answered.
Seen run_picker(const SaveRequest& request, std::function<void(GtkFileChooserDialog*)> act) {
  NoWindowApp app;
  Seen seen;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  native_save_picker(app)(request, [&](std::optional<std::string> path) {
    seen.result = std::move(path);
    seen.done = true;
    g_main_loop_quit(loop);
  });
  struct Poll {
    Seen* seen;
    std::function<void(GtkFileChooserDialog*)> act;
  } poll{&seen, std::move(act)};
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        GtkFileChooserDialog* dialog = open_chooser();
        if (!dialog) return G_SOURCE_CONTINUE;
        p->seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
        p->seen->name = name ? name : "";
        g_free(name);
        if (GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog))) {
          p->seen->filter = gtk_file_filter_get_name(f);
        }
        p->act(dialog);
        return G_SOURCE_REMOVE;
      },
      &poll);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return seen;
}

class NativeSaveDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QAVO_SAVE_DIALOG_UNDER_XVFB")) GTEST_SKIP() << "runs under its own Xvfb";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dir_ = fs::temp_directory_path() / ("save-dialog-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SaveRequest request() const {
    return {"2026-01-01-keys-export.v4.qavo.txt", (dir_ / "2026-01-01-keys-export.v4.qavo.txt").string(),
            {{"Qavo export files", {"txt"}}}};
  }
  fs::path dir_;
};

TEST_F(NativeSaveDialog, ThePageSuggestionShowsAndTheChosenPathComesBack) {
  Seen seen = run_picker(request(), [](GtkFileChooserDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); });
  EXPECT_TRUE(seen.done);
  EXPECT_EQ(seen.title, "2026-01-01-keys-export.v4.qavo.txt");
  EXPECT_EQ(seen.name, "2026-01-01-keys-export.v4.qavo.txt");
  EXPECT_EQ(seen.filter, "Qavo export files");
  EXPECT_EQ(seen.result, (dir_ / "2026-01-01-keys-export.v4.qavo.txt").string());
}

TEST_F(NativeSaveDialog, CancellingAnswersNothing) {
  Seen seen = run_picker(request(), [](GtkFileChooserDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
  EXPECT_TRUE(seen.done);
  EXPECT_FALSE(seen.result);
}

// The entry point of the suite outside Xvfb: runs the tests above again under one.
TEST(NativeSaveDialogUnderXvfb, RunsTheDialogTestsWithADisplay) {
  if (std::getenv("QAVO_SAVE_DIALOG_UNDER_XVFB")) GTEST_SKIP() << "already under Xvfb";
  std::string self = fs::canonical("/proc/self/exe").string();
  std::string command = "QAVO_SAVE_DIALOG_UNDER_XVFB=1 GTK_USE_PORTAL=0 NO_AT_BRIDGE=1 timeout 120 xvfb-run -a '" +
                        self + "' --gtest_filter='NativeSaveDialog.*' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << self << " --gtest_filter='NativeSaveDialog.*' under xvfb-run -a";
}

}  // namespace
}  // namespace qavo::plugins::dialog
