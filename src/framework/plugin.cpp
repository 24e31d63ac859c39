/*
 * Keeps commands in a map sorted by name and plug-ins in a vector in registration order; lookups
 * hand out raw pointers to entries that these containers still own.
 */
#include "framework/plugin.h"

namespace qavo {

const Command* Plugin::command(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Plugin::command_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : commands_) names.push_back(name);
  return names;
}

void Plugin::add_command(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

void PluginRegistry::add(std::unique_ptr<Plugin> plugin) {
  if (!plugin) return;
  for (auto& existing : plugins_) {
    // The newcomer takes over the slot: adding a, b and then another a leaves a, b, with the new a
    // first. The old plug-in is destroyed here, so pointers to it from find or in_order dangle.
    if (existing->name() == plugin->name()) {
      existing = std::move(plugin);
      return;
    }
  }
  plugins_.push_back(std::move(plugin));
}

Plugin* PluginRegistry::find(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::vector<Plugin*> PluginRegistry::in_order() const {
  std::vector<Plugin*> out;
  for (const auto& p : plugins_) out.push_back(p.get());
  return out;
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.emplace_back(p->name());
  return out;
}

}  // namespace qavo
