/*
 * Collects the parts of an application in a State and then runs it on GTK. create draws the invoke
 * key, the chained setters fill the State, and run hands it with the context to a RunningApp. run
 * then initialises the plug-ins, creates the web context, installs signal handlers, arranges the
 * windows and enters the loop, in that order. A start-up failure ends in one line on stderr and
 * the fatal exit code.
 */
#include "framework/app.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "framework/running_app.h"
#include "platform/platform.h"

namespace qavo {

// Reads each 4 bytes as one big-endian number and writes it as 5 base-85 digits, so a 16-byte key
// gives 20 characters. A length that is not a multiple of 4 gives an empty string, just as empty
// input does.
std::string z85_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  if (bytes.size() % 4 != 0) return out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char block[5];
    // Remainders come out lowest digit first, so the block is filled from the back. Bytes 0, 0, 0,
    // 86 give "00011". Five digits always suffice, as 85^5 exceeds 2^32.
    for (int j = 4; j >= 0; --j) {
      block[j] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

namespace {

void fatal_line(const std::string& text) {
  std::fprintf(stderr, "qavo: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

AppBuilder::AppBuilder() : state_(std::make_unique<State>()) {}
// Defined here rather than in the header, where State is incomplete and unique_ptr could not
// delete it.
AppBuilder::~AppBuilder() = default;

Result<std::unique_ptr<AppBuilder>> AppBuilder::create(std::vector<std::string> args) {
  return create(std::move(args), platform::current());
}

Result<std::unique_ptr<AppBuilder>> AppBuilder::create(std::vector<std::string> args, platform::Platform& platform) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<AppBuilder> builder(new AppBuilder());
  builder->state_->args = std::move(args);
  // Only the address is kept, so the platform object must outlive the builder.
  builder->state_->platform = &platform;
  std::vector<std::uint8_t> key(16);
  // Without random bytes no builder is returned, so a run cannot start with an empty key.
  if (auto r = platform.random_bytes(key); !r) return Error{r.error()};
  builder->state_->invoke_key = z85_encode(key);
  return builder;
}

const std::string& AppBuilder::invoke_key() const { return state_->invoke_key; }
const std::vector<std::string>& AppBuilder::args() const { return state_->args; }
platform::Platform& AppBuilder::platform() const { return *state_->platform; }

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  state_->plugins.add(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::service(std::unique_ptr<Plugin> service) {
  state_->services.add(std::move(service));
  return *this;
}
AppBuilder& AppBuilder::ipc_handler(IpcHandlerFactory factory) {
  // A later call replaces the earlier factory, whereas scripts and message handlers accumulate in
  // call order.
  state_->ipc_factory = std::move(factory);
  return *this;
}
AppBuilder& AppBuilder::user_script(std::string source) {
  state_->user_scripts.push_back(std::move(source));
  return *this;
}
AppBuilder& AppBuilder::message_handler(std::string name, MessageHandler handler) {
  state_->message_handlers.emplace_back(std::move(name), std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::host_world_script(std::string source) {
  state_->host_world_scripts.push_back(std::move(source));
  return *this;
}

int AppBuilder::run(AppContext context) {
  // The desktop matches windows to the program's launcher by this name.
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  // The windows' X class is the identifier too, as the desktop entry's
  // StartupWMClass says (GTK would capitalize the program name). Given as GDK's
  // own option, it holds for every window of the display, its client leader
  // included; the program's arguments are not GTK's to read.
  std::string program_name = context.config.identifier;
  std::string class_option = "--class=" + context.config.identifier;
  // GTK receives pointers into the two local strings, so both must stay alive and unchanged
  // through the call. The count of 2 leaves out the closing null.
  char* init_args[] = {program_name.data(), class_option.data(), nullptr};
  int init_count = 2;
  char** init_argv = init_args;
  if (!gtk_init_check(&init_count, &init_argv)) {
    fatal_line("running the application failed: cannot open the display");
    return kFatalExitCode;
  }
  auto roaming = state_->platform->roaming_data_dir();
  if (!roaming) {
    fatal_line("running the application failed: " + roaming.error());
    return kFatalExitCode;
  }
  // The path has to be formed before the next statement moves the context away; the context must
  // not be read after that.
  std::filesystem::path app_data = *roaming / context.config.identifier;
  auto app = std::make_unique<RunningApp>(std::move(context), *state_, app_data);

  if (auto r = app->initialize_plugins(); !r) {
    fatal_line("running the application failed: " + r.error());
    return kFatalExitCode;
  }
  if (auto r = app->create_web_context(); !r) {
    fatal_line("running the application failed: " + r.error());
    return kFatalExitCode;
  }
  app->install_signal_handlers();
  app->create_windows_when_ready();
  int code = app->run_loop();
  // An error recorded while the loop ran takes precedence over the loop's own exit code.
  if (!app->startup_error().empty()) {
    fatal_line(app->startup_error());
    return kFatalExitCode;
  }
  return code;
}

}  // namespace qavo
