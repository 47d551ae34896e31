#include "shell/desktop_shell.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/environment.h"
#include "runtime/application_handle.h"
#include "runtime/state.h"
#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/main_window.h"
#include "shell/single_instance.h"
#include "shell/test_script_runner.h"
#include "shell/test_seams.h"

namespace tavrin::shell {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  const AppConfig* config;
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    if (test_seams::fail_context()) throw std::bad_alloc();
    job->context = make_app_context(*job->config, embedded_ui_assets(), embedded_app_icon_png());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

int fatal(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  return kFatalExitCode;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
std::variant<std::unique_ptr<AppContext>, int> context_on_own_thread(const AppConfig& config) {
  ContextJob job{&config, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &build_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fatal("unable to create thread with 8MiB stack", std::strerror(error));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) return fatal("failed to build the application context during its creation", job.error);
  return std::make_unique<AppContext>(std::move(*job.context));
}

SecondStart this_start(std::vector<std::string> args) {
  std::error_code error;
  return SecondStart{std::move(args), std::filesystem::current_path(error).string()};
}

}  // namespace

int run_desktop_shell(const AppConfig& config, std::vector<std::string> args) {
  // The user's runtime directory keeps the instance socket out of other users' reach.
  const auto runtime_dir = platform::environment_variable("XDG_RUNTIME_DIR");
  const InstanceAddress instance = instance_address(config.identity.identifier, ::getuid(),
                                                    test_seams::instance_tag().value_or(""),
                                                    runtime_dir ? runtime_dir->c_str() : nullptr);

  // The managed state: every slot empty, every lock free. Commands reach it through the
  // application handle the window passes with each call.
  runtime::ApplicationHandle app(runtime::ApplicationSettings{.identifier = std::string(config.identity.identifier)},
                                 std::make_shared<runtime::Runtime>());

  auto built = context_on_own_thread(config);
  if (const int* code = std::get_if<int>(&built)) return *code;
  std::unique_ptr<AppContext> context = std::move(std::get<std::unique_ptr<AppContext>>(built));

  // Before any window: a later start hands over to the running instance of its user and
  // ends; a name that another user holds leaves this start running as the first of its user.
  InstanceClaim claim = claim_instance(instance, this_start(std::move(args)));
  if (std::holds_alternative<LaterInstance>(claim)) return 0;

  const std::string program(config.identity.main_binary_name);
  g_set_prgname(program.c_str());
  const std::string product(config.identity.product_name);
  g_set_application_name(product.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fatal("unable to run Tavrin",
                 std::string("cannot open the display") + (display != nullptr ? std::string(" ") + display : ""));
  }

  auto window = MainWindow::open(*context, app, [] { gtk_main_quit(); });
  if (!window) return fatal("Failed to setup app", window.error());
  // The context and the window live until the process ends.
  context.release();
  MainWindow* main_window = window->release();

  if (auto* first = std::get_if<FirstInstance>(&claim)) {
    watch_second_starts(std::move(*first), [main_window](SecondStart) { main_window->focus(); });
  }
  if (auto socket = test_seams::script_socket()) serve_test_scripts(main_window->view(), *socket);

  gtk_main();
  // Nothing runs at exit: a running stream keeps running, the tunnel is not closed, no file
  // is touched; the runtime's threads are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tavrin::shell
