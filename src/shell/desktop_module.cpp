// The desktop module's entry point (see desktop_module.h).
#include "shell/desktop_module.h"

#include <string>
#include <vector>

#include "shell/desktop_shell.h"

namespace {

// Copies the count C strings into a vector; config must not be null, since it is dereferenced.
int run(const tavrin::shell::AppConfig* config, const char* const* args, std::size_t count) {
  return tavrin::shell::run_desktop_shell(*config, std::vector<std::string>(args, args + count));
}

constexpr TavrinDesktopModule kModule{tavrin::shell::kDesktopModuleInterface, &run};

}  // namespace

// Unmangled and exported so that dlsym finds it by name; the record has static storage, so the
// pointer stays valid.
extern "C" __attribute__((visibility("default"))) const TavrinDesktopModule* tavrin_desktop_module() {
  return &kModule;
}
