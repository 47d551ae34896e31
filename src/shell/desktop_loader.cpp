/*
 * Finds the folder of the running executable through the kernel's /proc link and loads the desktop
 * module from it by absolute path. The module is checked in order: it must load, export the entry
 * symbol, return a record with a matching interface number, and carry a run function. Each failure
 * becomes a message.
 */
#include "shell/desktop_loader.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace tavrin::shell {

Result<std::filesystem::path> executable_folder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running executable: " + error.message());
  return self.parent_path();
}

Result<const TavrinDesktopModule*> load_desktop_module(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / TAVRIN_DESKTOP_MODULE_FILE;
  if (!file.is_absolute()) return fail("the desktop module's folder is not absolute: " + folder.string());
  // An absolute path: the loader searches nowhere else. Never unloaded: the window and
  // its callbacks live until the process ends.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null when no error is recorded, so a message naming the file stands in.
    return fail(why != nullptr ? std::string(why) : file.string() + ": cannot be loaded");
  }
  const auto entry = reinterpret_cast<TavrinDesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntryName));
  if (entry == nullptr) {
    return fail(file.string() + " is not a desktop module of this program (it has no " + kDesktopModuleEntryName +
                ")");
  }
  const TavrinDesktopModule* module = entry();
  // The interface number is compared before run is read, since a record of another layout cannot
  // be read any further.
  if (module == nullptr || module->interface_version != kDesktopModuleInterface) {
    return fail(file.string() + " is a desktop module of interface " +
                (module != nullptr ? std::to_string(module->interface_version) : std::string("(none)")) +
                "; this program needs interface " + std::to_string(kDesktopModuleInterface));
  }
  if (module->run == nullptr) return fail(file.string() + " has no desktop shell to run");
  return module;
}

}  // namespace tavrin::shell
