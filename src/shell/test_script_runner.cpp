/*
 * In test builds, serves one request per connection on a Unix socket, driven by the GLib main
 * loop. serve_test_scripts binds the socket and registers on_client. on_client accepts a
 * connection, reads the whole request and splits it at the first newline into a verb and an
 * argument. It then either loads a URI or runs a script in the web view. Each connection gets a
 * heap Client; answer frees it after writing the JSON reply, and for eval that happens later, in
 * on_script_done.
 */
#include "shell/test_script_runner.h"

#if defined(TAVRIN_TEST_SEAMS) && TAVRIN_TEST_SEAMS

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json/writer.h"

namespace tavrin::shell {

namespace {

// Requests beyond 1 << 20 = 1048576 bytes are refused; the check follows each append, so up to one
// 4096-byte chunk more may be held.
constexpr std::size_t kMaxRequest = 1 << 20;

struct Runner {
  WebKitWebView* view;
  int listener;
};

struct Client {
  int fd;
};

// Loops because send may take only part of the text; MSG_NOSIGNAL keeps a client that already
// closed from raising SIGPIPE. The Client is freed here and must not be used afterwards.
void answer(Client* client, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(client->fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(client->fd);
  delete client;
}

std::string error_json(std::string_view message) {
  std::string out;
  json::Writer(out).begin_object().key("ok").boolean(false).key("error").string(message).end_object();
  return out;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  GError* error = nullptr;
  // A null result is the failure path, and error may still be null, hence the fallback message.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(client, error_json(error != nullptr ? error->message : "the script failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  // An undefined value has no JSON form, so it is sent as null, as is any value jsc_value_to_json
  // gives no text for.
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  std::string out = R"({"ok":true,"value":)";
  out.append(json != nullptr ? json : "null").push_back('}');
  g_free(json);
  g_object_unref(value);
  answer(client, out);
}

// Reads the request to its end (the client shuts its side at once), bounded in size.
bool read_request(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A 5000 ms wait without data, or a poll error, fails the read.
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the client shut its writing side: the request is complete.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxRequest) return false;
  }
}

gboolean on_client(gint listener, GIOCondition, gpointer data) {
  auto* runner = static_cast<Runner*>(data);
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return G_SOURCE_CONTINUE;
  auto* client = new Client{fd};
  std::string request;
  if (!read_request(fd, request)) {
    answer(client, error_json("unreadable request"));
    return G_SOURCE_CONTINUE;
  }
  // "eval\nreturn 1 + 1" gives verb "eval" and argument "return 1 + 1"; with no newline the whole
  // request is the verb and the argument is empty.
  const std::size_t line = request.find('\n');
  const std::string verb = request.substr(0, line);
  const std::string argument = line == std::string::npos ? std::string() : request.substr(line + 1);
  if (verb == "eval") {
    // The client goes to on_script_done, which answers once the script settles, so it is not freed
    // here.
    webkit_web_view_call_async_javascript_function(runner->view, argument.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &on_script_done, client);
  } else if (verb == "load") {
    webkit_web_view_load_uri(runner->view, argument.c_str());
    // The answer goes out at once, before the page has loaded.
    answer(client, R"({"ok":true,"value":null})");
  } else {
    answer(client, error_json("unknown verb"));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void serve_test_scripts(WebKitWebView* view, const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path of sizeof sun_path bytes or more is
  // refused.
  if (fd < 0 || socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "test script socket: cannot create %s\n", socket_path.c_str());
    return;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "test script socket: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    ::close(fd);
    return;
  }
  // on_client runs whenever a connection waits on the listener.
  g_unix_fd_add(fd, G_IO_IN, &on_client, new Runner{view, fd});
}

}  // namespace tavrin::shell

#else

namespace tavrin::shell {

void serve_test_scripts(WebKitWebView*, const std::string&) {}

}  // namespace tavrin::shell

#endif
