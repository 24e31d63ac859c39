/*
 * Lets the page ask for a file to save to and answers with the chosen path. The "save" handler
 * parses the request and hands it to `picker_`, together with a callback that first allows the
 * file in the scope and then resolves the call. The native picker returns as soon as its dialog is
 * shown; `on_response` later runs the callback. `initialize` must come before the first command,
 * since it sets `app_` and fills in a missing picker.
 */
#include "plugins/dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "framework/app.h"
#include "framework/files/fs_scope.h"
#include "framework/gtk/gtk_window.h"
#include "framework/ipc_contract.h"
#include "plugins/page_scripts.h"

namespace qavo::plugins::dialog {
namespace {

using nlohmann::json;

// One per open dialog: created by the native picker, deleted by `on_response`. It owns the
// reference to `chooser`.
struct PendingSave {
  GtkFileChooserNative* chooser;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingSave*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path, which then counts as a cancel. The text
    // belongs to the caller and must be freed.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen = file;
      g_free(file);
    }
  }
  // The callback is moved out so that the dialog and its record are gone before it runs; it can
  // then open another dialog without meeting this one.
  auto done = std::move(pending->done);
  g_object_unref(pending->chooser);
  delete pending;
  done(std::move(chosen));
}

class DialogPlugin : public Plugin {
 public:
  explicit DialogPlugin(SavePicker picker) : picker_(std::move(picker)) {
    add_command("save", [this](Invocation call, Resolve resolve) {
      const auto* args = std::get_if<json>(&call.body);
      // A body that is not JSON is treated as an empty request, so the dialog still opens with its
      // defaults.
      SaveRequest request = parse_save_request(args ? *args : json::object());
      App* app = app_;
      picker_(std::move(request), [app, resolve](std::optional<std::string> path) {
        // Cancelling is a successful answer of null, not a failure.
        if (!path) return resolve(InvokeResult::success(nullptr));
        // The export that follows writes exactly this file.
        if (auto scope = app->context().permissions.fs_scope) scope->allow_file(*path);
        resolve(InvokeResult::success(*path));
      });
    });
  }
  std::string_view name() const override { return "dialog"; }
  std::string page_script() const override {
    // Wraps the script as a function expression and calls it with the bridge's global name; dump()
    // turns that name into a quoted script literal.
    return "(" + std::string(page_scripts::kDialog) + ")(" +
           nlohmann::json(std::string(ipc_contract::kBridgeGlobal)).dump() + ");";
  }
  Result<void> initialize(App& app) override {
    app_ = &app;
#ifdef QAVO_TEST_BUILD
    // Journeys through the real window cannot reach a native dialog: in test builds only,
    // QAVO_TEST_SAVE_DIALOG_ANSWER answers every save dialog (empty: the user cancels).
    if (!picker_) {
      if (const char* answer = std::getenv("QAVO_TEST_SAVE_DIALOG_ANSWER")) {
        std::string path = answer;
        picker_ = [path](SaveRequest, std::function<void(std::optional<std::string>)> done) {
          done(path.empty() ? std::nullopt : std::optional<std::string>(path));
        };
      }
    }
#endif
    // The native picker needs the App, so the choice waits until here. A picker given to the
    // constructor is kept.
    if (!picker_) picker_ = native_save_picker(app);
    return {};
  }

 private:
  SavePicker picker_;
  App* app_ = nullptr;
};

}  // namespace

// Reads leniently: a missing field or one of the wrong type keeps its default, and the request as
// a whole never fails for it.
SaveRequest parse_save_request(const json& args) {
  SaveRequest out;
  const json options = args.is_object() ? args.value("options", json::object()) : json::object();
  if (!options.is_object()) return out;
  if (auto t = options.find("title"); t != options.end() && t->is_string()) out.title = t->get<std::string>();
  if (auto d = options.find("defaultPath"); d != options.end() && d->is_string()) out.default_path = d->get<std::string>();
  if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
    for (const auto& filter : *f) {
      // Entries that are not objects are dropped, while an object without a name or extensions is
      // kept with those parts empty.
      if (!filter.is_object()) continue;
      FileFilter ff;
      if (auto n = filter.find("name"); n != filter.end() && n->is_string()) ff.name = n->get<std::string>();
      if (auto e = filter.find("extensions"); e != filter.end() && e->is_array()) {
        for (const auto& ext : *e) {
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
        }
      }
      out.filters.push_back(std::move(ff));
    }
  }
  return out;
}

SavePicker native_save_picker(App& app) {
  // The App is held by reference, so it must outlive the picker.
  return [&app](SaveRequest request, std::function<void(std::optional<std::string>)> done) {
    GtkWindow* parent = nullptr;
    // The window is looked up for each dialog. Without a GTK window "main" the cast gives null and
    // the dialog opens with no parent.
    if (auto* window = dynamic_cast<GtkHostWindow*>(app.window("main"))) parent = window->gtk();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.empty() ? "Save File" : request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
        nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    for (const auto& filter : request.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // The extension "txt" becomes the pattern "*.txt".
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, f);  // takes the floating reference
    }
    if (!request.default_path.empty()) {
      std::filesystem::path suggested(request.default_path);
      // "/home/u/out/a.txt" opens /home/u/out, if that folder exists, and suggests "a.txt". A bare
      // "a.txt" only sets the name.
      if (suggested.has_parent_path() && std::filesystem::is_directory(suggested.parent_path())) {
        gtk_file_chooser_set_current_folder(fc, suggested.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(fc, suggested.filename().c_str());
    }
    auto* pending = new PendingSave{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
    // Showing does not wait for the user, so the record must live on the heap and the signal must
    // be connected beforehand.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  };
}

std::unique_ptr<Plugin> plugin(SavePicker picker) { return std::make_unique<DialogPlugin>(std::move(picker)); }

}  // namespace qavo::plugins::dialog
