#pragma once
// The origins of the window's web view. The page is served from a custom URI scheme of
// our own, and the page reaches the native side through a second one reserved for calls:
//   app content: tavrin://localhost/<path>  (the embedded UI, the only "local" pages)
//   IPC:         ipc://localhost/<command>  (calls from the page to the native process)
// WebKitGTK cannot intercept plain http:// requests, so custom schemes take the place of
// the loopback host names a Windows web view would use.
#include <string_view>

namespace tavrin::shell {

inline constexpr std::string_view kAppContentScheme = "tavrin";
inline constexpr std::string_view kAppContentOrigin = "tavrin://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

}  // namespace tavrin::shell
