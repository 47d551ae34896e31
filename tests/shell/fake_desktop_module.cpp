// A stand-in desktop module for the loader's tests: with FAKE_INTERFACE, an entry that
// reports that interface number and whose shell answers 77; without it, no entry at all.
#include "shell/desktop_module.h"

#ifdef FAKE_INTERFACE
namespace {
int run(const tavrin::shell::AppConfig*, const char* const*, std::size_t) { return 77; }
constexpr TavrinDesktopModule kModule{FAKE_INTERFACE, &run};
}  // namespace

extern "C" const TavrinDesktopModule* tavrin_desktop_module() { return &kModule; }
#else
extern "C" int not_a_desktop_module() { return 0; }
#endif
