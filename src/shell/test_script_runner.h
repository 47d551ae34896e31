#pragma once
// Test builds only: a Unix socket through which a test runs script in the window's page.
// A client connects, writes "eval\n<body of an async function>" or "load\n<URI>" and
// shuts its writing side; it reads back one JSON object, {"ok":true,"value":…} or
// {"ok":false,"error":"…"}. Release builds compile this to nothing.
#include <webkit2/webkit2.h>

#include <string>

namespace tavrin::shell {

void serve_test_scripts(WebKitWebView* view, const std::string& socket_path);

}  // namespace tavrin::shell
