// The real executables on a private display with a window manager: the embedded page, the
// bridge into the program's commands, the permission table for built-ins and foreign
// pages, the window's size limits, single instance and the exit codes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/desktop_session.h"
#include "fixtures/x11_window.h"
#include "json/writer.h"
#include "platform/top_level_windows.h"
#include "shell/app_config.h"
#include "shell/asset_serving.h"
#include "shell/embedded_assets.h"
#include "shell/foreign_listener.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Joins the process id with the running test's name. The result goes into each app's instance name
// and socket, so runs in parallel and the tests within one run do not meet.
std::string unique_tag() {
  return std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Builds the reply shape the bridge gives the page, an object with ok and value, so expectations
// can be written in the same form as replies.
json::Value answer(bool ok, json::Value value) {
  return json::Object{{"ok", json::Value(ok)}, {"value", std::move(value)}};
}

std::string compact(const json::Value& value) { return json::write_compact(value); }

// Lets the page paint what it has laid out before a screenshot.
void wait_for_paint(DesktopApp& app) {
  // The promise resolves only after two animation frames, so a frame has been produced after the
  // current layout. The sleep then adds time before the screenshot.
  ASSERT_TRUE(app.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"));
  std::this_thread::sleep_for(300ms);
}

// The web content processes that WebKit started for program `pid` (its children).
std::vector<pid_t> web_processes_of(std::uint32_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries under /proc are processes. Others, such as self, are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks, the fields after it do not.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::uint32_t parent = 0;
    rest >> state >> parent;
    std::ifstream command_line(entry.path() / "cmdline");
    std::string program;
    // cmdline holds arguments separated by NUL bytes, so reading up to the first NUL gives the
    // program path, which is then matched by its suffix.
    std::getline(command_line, program, '\0');
    // Only direct children of pid are collected, so web processes belonging to other programs are
    // not counted.
    if (parent == pid && program.ends_with("WebKitWebProcess")) found.push_back(std::stoi(name));
  }
  return found;
}

// Each test gets its own private display, a fresh data folder and its own tag. The tag keeps one
// test's instance apart from another's.
class DesktopShellTest : public ::testing::Test {
 protected:
  PrivateDisplay display_;
  TempDir data_home_;
  std::string tag_ = unique_tag();
};

TEST_F(DesktopShellTest, BothBuildsShowThePageAndReachTheirCommandsThroughTheBridge) {
  struct Build {
    std::string program;
    std::string mode;
    std::string title;
  };
  const Build builds[] = {{"tavrin", "player", "Tavrin"}, {"tavrin-host", "host", "Tavrin Host"}};
  // Both builds are kept alive together, so the second starts while the first still runs. The
  // final loop checks that neither ended.
  std::vector<std::unique_ptr<DesktopApp>> running;  // both at once: different identifiers, no clash
  for (const Build& build : builds) {
    SCOPED_TRACE(build.program);
    auto& app = *running.emplace_back(std::make_unique<DesktopApp>(build.program, data_home_.path(), tag_));
    ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
    ASSERT_NE(app.wait_for_x_window(), 0u);

    const bool host = build.mode == "host";
    // The reply a build gives for a command it does not offer. Here the host gives it for player
    // commands.
    const std::string refusal = "This action is unavailable in this application.";
    struct Case {
      std::string command;
      std::string args;
      json::Value expected;
    };
    // The cases cover the program's own command, granted builtins, the channel fetch with nothing
    // waiting, and a path join that normalizes to a/c. They also cover builtins missing from the
    // table, which the ACL refuses, and menu and tray, which have grants but are refused by the
    // build itself. A miscased own name is reported as not found, one command depends on the mode,
    // and missing arguments are reported by key.
    const Case cases[] = {
        {"app_mode", "{}", answer(true, json::Value(build.mode))},
        {"plugin:window|title", "{}", answer(true, json::Value(build.title))},
        {"plugin:app|version", "{}", answer(true, json::Value("0.3.2"))},
        {"plugin:app|identifier", "{}",
         answer(true, json::Value(host ? "app.tavrin.host" : "app.tavrin.player"))},
        {"plugin:__channel__|fetch", "{}", answer(false, json::Value("No channel data is waiting."))},
        {"plugin:path|join", R"({"paths":["a","b","../c"]})", answer(true, json::Value("a/c"))},
        {"plugin:dialog|message", R"({"message":"hi"})",
         answer(false, json::Value("Command plugin:dialog|message not allowed by ACL"))},
        {"plugin:window|close", "{}", answer(false, json::Value("Command plugin:window|close not allowed by ACL"))},
        {"plugin:window|set_title", R"({"value":"x"})",
         answer(false, json::Value("Command plugin:window|set_title not allowed by ACL"))},
        {"plugin:Window|title", "{}", answer(false, json::Value("Command plugin:Window|title not allowed by ACL"))},
        {"plugin:menu|new", "{}", answer(false, json::Value("Menus are not supported by this build."))},
        {"plugin:tray|new", "{}", answer(false, json::Value("Tray icons are not supported by this build."))},
        {"App_mode", "{}", answer(false, json::Value("Command App_mode not found"))},
        {"disconnect", "{}", host ? answer(false, json::Value(refusal)) : answer(true, nullptr)},
        {"set_preferences", "{}",
         answer(false, json::Value("invalid args `preferences` for command `set_preferences`: command "
                                   "set_preferences missing required key preferences"))},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(compact(app.invoke(c.command, c.args)), compact(c.expected)) << c.command;
    }

    // A command that runs as a task answers on a runtime thread and still reaches the page.
    const json::Value restored = app.invoke("account_restore");
    EXPECT_EQ(compact(restored), compact(host ? answer(false, json::Value(refusal)) : answer(true, nullptr)));
    const json::Value status = app.invoke("player_status");
    if (host) {
      EXPECT_EQ(compact(status), compact(answer(false, json::Value(refusal))));
    } else {
      // ASSERT keeps the key lookups below from running on a failed reply. Each key must be
      // present, though its value is not checked.
      ASSERT_EQ(status["ok"].as_bool(), true) << compact(status);
      for (const char* key : {"seat", "preferences", "favorites", "recentGames", "engineReady", "activeGame"}) {
        EXPECT_NE(status["value"].find(key), nullptr) << key;
      }
    }

    wait_for_paint(app);
    display_.screenshot(screenshot_dir() / (build.program + "-window.png"));
  }
  for (auto& app : running) {
    // try_wait giving nullopt means the process is still running, so neither build has exited on
    // its own.
    EXPECT_EQ(app->process().try_wait().value(), std::nullopt) << "a build ended early: " << app->standard_error();
  }
}

TEST_F(DesktopShellTest, PageIsServedUnderTheContentSecurityPolicy) {
  DesktopApp app("tavrin", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  // The serving function is called directly for the root path to get the exact policy text the
  // page should have received.
  const auto served = shell::serve_app_content(shell::embedded_ui_assets(), shell::kContentSecurityPolicy, "/");
  ASSERT_TRUE(served && served->content_security_policy);

  // An inline script is refused; the violation report carries the policy the page got.
  auto result = app.eval(R"JS(
    const report = new Promise((resolve) => document.addEventListener("securitypolicyviolation",
        (e) => resolve({ directive: e.effectiveDirective, policy: e.originalPolicy }), { once: true }));
    window.inlineRan = false;
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    document.body.appendChild(script);
    const seen = await report;
    return { ...seen, ran: window.inlineRan };
  )JS");
  ASSERT_TRUE(result) << result.error();
  // The violation report's original policy must equal that text exactly, and the blocked directive
  // is script-src-elem, the one for script elements.
  EXPECT_EQ((*result)["policy"], json::Value(*served->content_security_policy));
  EXPECT_EQ((*result)["directive"], json::Value("script-src-elem"));
  EXPECT_EQ((*result)["ran"], json::Value(false));

  // Connections go only to the IPC origin.
  auto fetched = app.eval(R"JS(
    try { await fetch("http://127.0.0.1:9/"); return "fetched"; } catch (e) { return "refused"; }
  )JS");
  ASSERT_TRUE(fetched) << fetched.error();
  // Whatever the reason the fetch fails, the page must not get a response from outside its allowed
  // origin.
  EXPECT_EQ(*fetched, json::Value("refused"));
}

TEST_F(DesktopShellTest, AForeignPageReachesNoCommand) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>elsewhere</title><p>another origin</p>", "text/html");
  });
  // Binding first gives a free port before the listener thread starts, so the origin is known
  // before the app loads it.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Stopped and joined however the test ends, an early failure included.
  struct Serving {
    httplib::Server& server;
    std::thread thread;
    // stop must come before join, because listen_after_bind blocks until the server is stopped and
    // joining first would hang.
    ~Serving() {
      server.stop();
      thread.join();
    }
  } serving{server, std::thread([&] { server.listen_after_bind(); })};
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  DesktopApp app("tavrin", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  ASSERT_TRUE(app.load(origin + "/"));
  // load returns before the navigation finishes, so the origin and the ready state are polled
  // until the foreign page is fully loaded.
  EXPECT_TRUE(eventually(
      [&] {
        auto there = app.eval("return location.origin + ' ' + document.readyState;");
        return there && *there == json::Value(origin + " complete");
      }));

  // The page gets no bridge; messages it forges are judged as a foreign page's.
  auto result = app.eval(R"JS(
    const post = (message) => window.webkit.messageHandlers.tavrin.postMessage(JSON.stringify(message))
        .then(JSON.parse);
    return {
      bridge: typeof window.__TAVRIN__,
      own: await post({ command: "app_mode", args: {} }),
      forged: await post({ token: "0123", command: "player_status", args: {} }),
      builtin: await post({ command: "plugin:window|title", args: {} }),
      channel: await post({ command: "plugin:app|version", args: {} }),
    };
  )JS");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["bridge"], json::Value("undefined"));
  EXPECT_EQ(compact((*result)["own"]), compact(answer(false, json::Value("Command app_mode not allowed by ACL"))));
  EXPECT_EQ(compact((*result)["forged"]),
            compact(answer(false, json::Value("Command player_status not allowed by ACL"))));
  EXPECT_EQ(compact((*result)["builtin"]),
            compact(answer(false, json::Value("Command plugin:window|title not allowed by ACL"))));
  EXPECT_EQ(compact((*result)["channel"]),
            compact(answer(false, json::Value("Command plugin:app|version not allowed by ACL"))));

  // Local files never replace the page (as a file dropped on the window would).
  ASSERT_TRUE(app.load("tavrin://localhost/"));
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.load("file:///etc/hostname"));
  // A fixed wait, because a refused navigation gives no event to wait for.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(compact(app.eval("return location.href;").value()), "\"tavrin://localhost/\"");

  // Back on the embedded page the bridge works again.
  ASSERT_TRUE(app.load("tavrin://localhost/"));
  ASSERT_TRUE(app.wait_for_page());
  EXPECT_EQ(compact(app.invoke("app_mode")), compact(answer(true, json::Value("player"))));
}

TEST_F(DesktopShellTest, WindowOpensAtItsSizeAndKeepsItsMinimum) {
  DesktopApp app("tavrin", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  const unsigned long window = app.wait_for_x_window();
  ASSERT_NE(window, 0u);
  // The reported inner size and the X geometry must both be the opening 1040 by 700. The geometry
  // is polled because the window manager applies it a moment later.
  EXPECT_EQ(compact(app.invoke("plugin:window|inner_size")),
            compact(answer(true, json::Object{{"width", json::Value(1040)}, {"height", json::Value(700)}})));
  EXPECT_TRUE(eventually([&] { return window_geometry(window).width == 1040; }));
  EXPECT_EQ(window_geometry(window).height, 700);

  request_window_size(window, 800, 600);
  EXPECT_TRUE(eventually([&] { return window_geometry(window).width == 800; }));
  EXPECT_EQ(window_geometry(window).height, 600);

  // A request below the minimum is clamped. The width leaves 800 but stops at 620 by 480 instead
  // of 300 by 200.
  request_window_size(window, 300, 200);
  EXPECT_TRUE(eventually([&] { return window_geometry(window).width != 800; }));
  EXPECT_EQ(window_geometry(window).width, 620);
  EXPECT_EQ(window_geometry(window).height, 480);

  // The toggle answers ok with null at once. The maximized state is polled because it follows
  // later.
  EXPECT_EQ(compact(app.invoke("plugin:window|internal_toggle_maximize")), compact(answer(true, nullptr)));
  EXPECT_TRUE(eventually([&] { return app.invoke("plugin:window|is_maximized")["value"] == json::Value(true); }));
}

TEST_F(DesktopShellTest, ASecondStartHandsOverAndRaisesTheFirstWindow) {
  // The instance socket in the runtime directory, and by its abstract name without one.
  TempDir runtime;
  // The first pass uses an empty XDG_RUNTIME_DIR, so the abstract name is used. The second pass
  // uses a temporary runtime folder.
  for (const std::string& runtime_dir : {std::string(), runtime.path().string()}) {
    SCOPED_TRACE(runtime_dir.empty() ? "no runtime directory" : "runtime directory");
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime_dir};
    DesktopApp first("tavrin", data_home_.path(), tag_, environment);
    ASSERT_TRUE(first.wait_for_page()) << first.standard_error();
    const unsigned long window = first.wait_for_x_window();
    ASSERT_NE(window, 0u);
    // The first window is iconified so the raise can be observed: the handover must bring it back
    // and make it active.
    iconify_window(window);
    ASSERT_TRUE(eventually([&] { return window_is_iconic(window); }));

    DesktopApp second("tavrin", data_home_.path(), tag_, environment);
    // The second start must exit with zero and print nothing, because it handed over instead of
    // opening a window.
    EXPECT_EQ(wait_for_exit(second.process(), kPatience), 0) << second.standard_error();
    EXPECT_TRUE(second.standard_error().empty()) << second.standard_error();

    EXPECT_TRUE(eventually([&] { return !window_is_iconic(window); }));
    EXPECT_TRUE(eventually([&] { return active_window() == window; }));
    // The program learns of the change from the window manager a moment after the display.
    EXPECT_TRUE(
        eventually([&] { return first.invoke("plugin:window|is_minimized")["value"] == json::Value(false); }));
    // Exactly one client window for the first process shows that the handover opened no second
    // window there.
    EXPECT_EQ(client_windows_of(first.process().id()).size(), 1u);
    if (!runtime_dir.empty()) {
      // With a runtime folder, the socket is a file in a subfolder, named from the identifier and
      // the tag.
      EXPECT_TRUE(std::filesystem::is_socket(runtime.path() / "tavrin" / ("app.tavrin.player." + tag_ + ".socket")));
    }
  }
}

// Another local user took the instance name first (without a runtime directory the name is
// one that anyone can bind). A start hands it nothing and opens its own window.
TEST_F(DesktopShellTest, AStartOpensItsWindowWhenAnotherUserHoldsTheInstanceName) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another user needs root";
  // The abstract name is made of the identifier, this user's id and the tag. A listener belonging
  // to another user takes it before the app starts.
  ForeignListener stranger(
      abstract_address("tavrin-instance/app.tavrin.player/" + std::to_string(::getuid()) + "/" + tag_));
  ASSERT_TRUE(stranger.listening()) << stranger.error();

  DesktopApp app("tavrin", data_home_.path(), tag_, {"XDG_RUNTIME_DIR="});
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  EXPECT_NE(app.wait_for_x_window(), 0u);
  // Every connection the stranger accepted must have received no bytes, so nothing was handed to
  // it.
  for (const std::string& bytes : stranger.connections()) EXPECT_EQ(bytes, "") << "handed to another user";
  EXPECT_EQ(compact(app.invoke("app_mode")), compact(answer(true, json::Value("player"))));
  EXPECT_EQ(app.process().try_wait().value(), std::nullopt) << app.standard_error();
}

TEST_F(DesktopShellTest, ThePageComesBackWhenItsWebProcessEnds) {
  DesktopApp app("tavrin", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  ASSERT_NE(app.wait_for_x_window(), 0u);
  // A marker on the window object. If it is absent later, the page shown is a new document.
  ASSERT_TRUE(app.eval("window.fromBeforeTheEnd = true; return null;"));
  std::vector<pid_t> ended;
  // Polled until at least one web process appears. The ids are kept so that old processes can be
  // told apart from new ones.
  ASSERT_TRUE(eventually([&] { return !(ended = web_processes_of(app.process().id())).empty(); }));
  for (const pid_t pid : ended) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;

  // A fresh web process shows the embedded page again, bridge included.
  EXPECT_TRUE(eventually([&] {
    // Checks in one evaluation that the marker is gone, the origin and ready state are those of
    // the embedded page, the bridge object exists and the app element has content.
    auto fresh = app.eval(
        "return window.fromBeforeTheEnd === undefined && location.origin === 'tavrin://localhost' && "
        "document.readyState === 'complete' && typeof window.__TAVRIN__ === 'object' && "
        "document.querySelector('#app') !== null && document.querySelector('#app').childElementCount > 0;");
    return fresh && fresh->as_bool() == true;
  }));
  EXPECT_EQ(compact(app.invoke("app_mode")), compact(answer(true, json::Value("player"))));
  // No web process now running under the program may be one of those that were killed.
  for (const pid_t pid : web_processes_of(app.process().id())) {
    EXPECT_EQ(std::count(ended.begin(), ended.end(), pid), 0) << "the page runs in the old process " << pid;
  }
  wait_for_paint(app);
  display_.screenshot(screenshot_dir() / "tavrin-after-its-web-process-ended.png");
  EXPECT_EQ(app.process().try_wait().value(), std::nullopt) << app.standard_error();
}

TEST_F(DesktopShellTest, FileDialogsOpenOverTheWindowAndACancelAnswersNull) {
  DesktopApp app("tavrin", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  const unsigned long window = app.wait_for_x_window();
  ASSERT_NE(window, 0u);
  // The dialog command is started without being awaited, so the page's promise stays pending while
  // the dialog window is found and closed.
  for (const std::string command : {"open", "save"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(app.eval("window.dialogAnswer = window.__TAVRIN__.invoke('plugin:dialog|" + command +
                         "', { options: { title: 'Pick a seat file' } }).then((value) => ({ ok: true, value }), "
                         "(value) => ({ ok: false, value })); return null;"));
    unsigned long dialog = 0;
    // Any client window of the program other than the main one is taken to be the dialog. Polling
    // goes on until one appears.
    ASSERT_TRUE(eventually([&] {
      for (unsigned long w : client_windows_of(app.process().id())) {
        if (w != window) dialog = w;
      }
      return dialog != 0;
    }));
    // Closing the dialog counts as a cancel. It resolves with ok true and value null rather than
    // with an error.
    close_window(dialog);
    auto answered = app.eval("return await window.dialogAnswer;");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(compact(*answered), compact(answer(true, nullptr)));
  }
}

TEST_F(DesktopShellTest, ClosingTheWindowEndsTheProcessWithZero) {
  DesktopApp app("tavrin-host", data_home_.path(), tag_);
  ASSERT_TRUE(app.wait_for_page()) << app.standard_error();
  ASSERT_NE(app.wait_for_x_window(), 0u);
  const std::uint32_t pid = app.process().id();
  // A close request is posted to each top-level window whose process id is the app's, as closing
  // the window from the window manager would do.
  platform::enum_top_level_windows([&](const platform::TopLevelWindow& window) {
    if (window.process_id() == pid) window.post_close_request();
    return true;
  });
  // Closing the window must end the process with exit code zero.
  EXPECT_EQ(wait_for_exit(app.process(), kPatience), 0);
}

TEST_F(DesktopShellTest, StartUpFailuresEndWith101) {
  {
    // The test variable makes building the context fail. The process must end with 101, print only
    // the failure line, and never show a window.
    DesktopApp app("tavrin", data_home_.path(), tag_, {"TAVRIN_TEST_FAIL_CONTEXT=1"});
    EXPECT_EQ(wait_for_exit(app.process(), kPatience), 101);
    EXPECT_EQ(app.standard_error(), "failed to build the application context during its creation: std::bad_alloc\n");
    EXPECT_TRUE(client_windows_of(app.process().id()).empty());
  }
  {
    // An empty DISPLAY with the X11 backend makes opening the display fail, which also ends the
    // process with 101.
    DesktopApp app("tavrin", data_home_.path(), tag_, {"DISPLAY=", "GDK_BACKEND=x11"});
    EXPECT_EQ(wait_for_exit(app.process(), kPatience), 101);
    EXPECT_TRUE(app.standard_error().starts_with("unable to run Tavrin: cannot open the display"))
        << app.standard_error();
  }
}

}  // namespace
}  // namespace tavrin::testing
