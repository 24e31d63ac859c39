/*
 * Builds two new lists on each call and hands their ownership to the caller, with the framework
 * services kept apart from the plug-ins. The order of the push_back lines is the registration
 * order, so moving one changes it.
 */
#include "plugins/plugin_list.h"

#include "plugins/app.h"
#include "plugins/cli.h"
#include "plugins/dialog.h"
#include "plugins/fs.h"
#include "plugins/path.h"
#include "plugins/process.h"
#include "plugins/updater.h"
#include "plugins/window_state.h"

namespace qavo::plugins {

std::vector<std::unique_ptr<Plugin>> plugins_in_order() {
  std::vector<std::unique_ptr<Plugin>> list;
  list.push_back(dialog::plugin());
  list.push_back(fs::plugin());
  list.push_back(process::plugin());
  list.push_back(updater::plugin());
  list.push_back(cli::plugin());
  list.push_back(window_state::plugin());
  return list;
}

std::vector<std::unique_ptr<Plugin>> services_in_order() {
  std::vector<std::unique_ptr<Plugin>> list;
  list.push_back(path::service());
  list.push_back(app::service());
  return list;
}

}  // namespace qavo::plugins
