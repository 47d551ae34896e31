/*
 * Answers the shell's built-in commands for the one GTK window and its WebKit view. run routes
 * each request by group to a handler that returns a CommandAnswer and then answers the responder
 * once; only the file dialogs take the responder themselves, so they can answer later. The
 * handlers read the context's compiled-in configuration, and one counter, next_id_, numbers both
 * event listeners and image resources, so an id is never given to both. Sizes and positions go out
 * multiplied by a GTK scale factor, so the page sees device pixels.
 */
#include "shell/builtin_commands.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "json/writer.h"
#include "shell/builtin_args.h"
#include "shell/command_answer.h"
#include "shell/file_dialogs.h"
#include "shell/path_commands.h"

namespace tavrin::shell {

namespace {

CommandAnswer value_answer(const json::Value& value) { return CommandAnswer{true, json::write_compact(value)}; }

// E.g. an unknown command "foo" in group "window" gives "Command plugin:window|foo not found".
CommandAnswer not_found(std::string_view group, std::string_view command) {
  std::string message = "Command plugin:";
  message.append(group).append("|").append(command).append(" not found");
  return failure_answer(message);
}

json::Value size_value(double width, double height) {
  return json::Object{{"width", json::Value(width)}, {"height", json::Value(height)}};
}
json::Value position_value(double x, double y) {
  return json::Object{{"x", json::Value(x)}, {"y", json::Value(y)}};
}

// A null monitor answers JSON null; every rectangle is multiplied by that monitor's own scale
// factor, e.g. a 1920 by 1080 area at scale 2 reports 3840 by 2160.
json::Value monitor_value(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json::Object{
      {"name", model != nullptr ? json::Value(std::string(model)) : json::Value(nullptr)},
      {"size", size_value(area.width * scale, area.height * scale)},
      {"position", position_value(area.x * scale, area.y * scale)},
      {"workArea", json::Object{{"position", position_value(work.x * scale, work.y * scale)},
                                {"size", size_value(work.width * scale, work.height * scale)}}},
      {"scaleFactor", json::Value(static_cast<double>(scale))},
  };
}

// The window state bits, or none before the window is realised.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window != nullptr ? gdk_window_get_state(gdk_window) : GdkWindowState{};
}

Result<RgbaImage> image_from_pixbuf_file(std::span<const std::uint8_t> bytes) { return decode_icon(bytes); }

}  // namespace

void BuiltinCommands::run(const RunBuiltin& which, const json::Value& args, CommandResponder responder) {
  const std::string_view group = which.group;
  const std::string_view command = which.command;
  // Dialogs go first because they hand the responder on instead of answering here; the early
  // return keeps this function from answering the same request a second time.
  if (group == "dialog" && (command == "open" || command == "save")) {
    run_file_dialog(window_, command, args, std::move(responder));
    return;
  }
  CommandAnswer answer;
  if (group == "app") {
    answer = app(command, args);
  } else if (group == "window") {
    answer = window(command, args);
  } else if (group == "webview") {
    answer = webview(command, args);
  } else if (group == "path") {
    std::error_code error;
    // The error code is not checked: when the current directory cannot be read, current_path
    // returns an empty path and that is what the path commands receive.
    answer = run_path_command(command, args,
                              PathContext{std::string(context_.config->identity.identifier),
                                          std::filesystem::current_path(error)});
  } else if (group == "event") {
    answer = event(command, args);
  } else if (group == "image") {
    answer = image(command, args);
  } else if (group == "resources") {
    answer = resources(command, args);
  } else if (group == "menu") {
    answer = failure_answer(kMenuUnsupportedMessage);
  } else if (group == "tray") {
    answer = failure_answer(kTrayUnsupportedMessage);
  } else if (group == "__channel__") {
    answer = failure_answer("No channel data is waiting.");  // no command here streams through channels
  } else {
    answer = not_found(group, command);
  }
  responder.respond(std::move(answer));
}

CommandAnswer BuiltinCommands::app(std::string_view command, const json::Value&) {
  const AppConfig& config = *context_.config;
  if (command == "identifier") return success_answer(config.identity.identifier);
  if (command == "name") return success_answer(context_.package.name);
  if (command == "version") return success_answer(config.identity.version_text);
  if (command == "shell_version") {
    // The WebKit library's version as "major.minor.micro", read at run time.
    return success_answer(std::to_string(webkit_get_major_version()) + "." +
                          std::to_string(webkit_get_minor_version()) + "." +
                          std::to_string(webkit_get_micro_version()));
  }
  if (command == "bundle_type") return success_answer_null();  // not installed from a bundle format
  if (command == "supports_multiple_windows") return value_answer(json::Value(false));
  if (command == "register_listener" || command == "remove_listener") return success_answer_null();
  return not_found("app", command);
}

CommandAnswer BuiltinCommands::window(std::string_view command, const json::Value& args) {
  auto label = builtin::optional_text(args, "label", command);
  if (!label) return failure_answer(label.error());
  // Naming any label but the configured one fails; omitting the label, or passing null, addresses
  // the one window.
  if (*label && **label != context_.config->window.label) return failure_answer("window not found");

  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const GdkWindowState state = window_state(window_);
  // Wraps a boolean as a JSON true or false answer.
  auto flag = [](bool b) { return value_answer(json::Value(b)); };

  // A window without a title answers the empty string.
  if (command == "title") return success_answer(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
  if (command == "get_all_windows") return value_answer(json::Array{json::Value(context_.config->window.label)});
  if (command == "scale_factor") return value_answer(json::Value(static_cast<double>(scale)));
  if (command == "inner_size") {
    // The allocated widget size is in logical pixels and is scaled here like every other size.
    return value_answer(size_value(gtk_widget_get_allocated_width(widget) * scale,
                                   gtk_widget_get_allocated_height(widget) * scale));
  }
  if (command == "outer_size" || command == "outer_position") {
    // Frame extents include the decorations; before the window is realised the rectangle stays
    // zero, so both queries report zeros.
    GdkRectangle frame{};
    if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
    return value_answer(command == "outer_size" ? size_value(frame.width * scale, frame.height * scale)
                                                : position_value(frame.x * scale, frame.y * scale));
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    // The origin of the window's client area in screen coordinates; before realisation it is 0, 0.
    if (gdk_window != nullptr) gdk_window_get_origin(gdk_window, &x, &y);
    return value_answer(position_value(x * scale, y * scale));
  }
  if (command == "is_focused") return flag(gtk_window_is_active(window_));
  if (command == "is_maximized") return flag(gtk_window_is_maximized(window_));
  if (command == "is_minimized") return flag((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return flag((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_always_on_top") return flag((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "is_visible") return flag(gtk_widget_get_visible(widget));
  // Maximizable is answered from resizability, matching internal_toggle_maximize below, which only
  // acts on a resizable window.
  if (command == "is_resizable" || command == "is_maximizable") return flag(gtk_window_get_resizable(window_));
  // Answered from the compiled-in setting, not queried from the window.
  if (command == "is_minimizable") return flag(context_.config->window.minimizable);
  if (command == "is_closable") return flag(gtk_window_get_deletable(window_));
  if (command == "is_decorated") return flag(gtk_window_get_decorated(window_));
  if (command == "is_enabled") return flag(gtk_widget_is_sensitive(widget));
  if (command == "theme") {
    gboolean dark = FALSE;
    // Read from the default settings' prefer-dark flag, so it follows the application setting
    // rather than the window.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return success_answer(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "current_monitor") {
    return value_answer(gdk_window != nullptr ? monitor_value(gdk_display_get_monitor_at_window(display, gdk_window))
                                              : json::Value(nullptr));
  }
  if (command == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // With no primary monitor the first one stands in; a display with no monitors answers null.
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    return value_answer(monitor_value(primary));
  }
  if (command == "available_monitors") {
    json::Array monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_value(gdk_display_get_monitor(display, i)));
    }
    return value_answer(json::Value(std::move(monitors)));
  }
  if (command == "monitor_from_point") {
    auto x = builtin::number(args, "x", command);
    if (!x) return failure_answer(x.error());
    auto y = builtin::number(args, "y", command);
    if (!y) return failure_answer(y.error());
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      const int s = gdk_monitor_get_scale_factor(monitor);
      // The point is tested in scaled pixels against each monitor's half-open area; e.g. at scale
      // 2 a monitor at x 0 and width 1920 holds x 3839 but not 3840. The first monitor in display
      // order that holds the point wins.
      if (*x >= area.x * s && *x < (area.x + area.width) * s && *y >= area.y * s && *y < (area.y + area.height) * s) {
        return value_answer(monitor_value(monitor));
      }
    }
    // A point outside every monitor answers null rather than an error.
    return success_answer_null();
  }
  if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is scaled by the window's factor, not by the factor of the monitor
    // under the pointer.
    return value_answer(position_value(x * scale, y * scale));
  }
  if (command == "internal_toggle_maximize") {
    // A window that is not resizable is left as it is, yet the command still succeeds.
    if (gtk_window_get_resizable(window_)) {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    }
    return success_answer_null();
  }
  if (command == "activity_name" || command == "scene_identifier") {
    // These queries always fail on this platform.
    return failure_answer("This window query is not supported by this build.");  // mobile systems only
  }
  return not_found("window", command);
}

CommandAnswer BuiltinCommands::webview(std::string_view command, const json::Value&) {
  GtkWidget* widget = GTK_WIDGET(view_);
  const int scale = gtk_widget_get_scale_factor(widget);
  const std::string label(context_.config->window.label);
  if (command == "get_all_webviews") {
    // The single web view shares the window's label, so the list holds one entry naming it twice.
    return value_answer(json::Array{json::Object{{"label", json::Value(label)}, {"windowLabel", json::Value(label)}}});
  }
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  // The allocation is relative to the widget's parent, scaled like the window's sizes.
  if (command == "webview_position") return value_answer(position_value(allocation.x * scale, allocation.y * scale));
  if (command == "webview_size") return value_answer(size_value(allocation.width * scale, allocation.height * scale));
  if (command == "internal_toggle_devtools") {
    // Developer tools open only where the web view's developer extras are on (not in a
    // release build); elsewhere the toggle does nothing.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (webkit_settings_get_enable_developer_extras(settings)) {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
      // An inspector counts as open when attached or when it has its own web view, so in either
      // case the toggle closes it.
      if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
      } else {
        webkit_web_inspector_show(inspector);
      }
    }
    return success_answer_null();
  }
  return not_found("webview", command);
}

CommandAnswer BuiltinCommands::event(std::string_view command, const json::Value& args) {
  if (command == "listen") {
    auto name = builtin::text(args, "event", command);
    if (!name) return failure_answer(name.error());
    auto handler = builtin::unsigned_number(args, "handler", command);
    if (!handler) return failure_answer(handler.error());
    // The id comes from the counter shared with image resources; the page keeps it for unlisten.
    const std::uint64_t id = next_id_++;
    listeners_[id] = Listener{*name, *handler};
    return value_answer(json::Value(id));
  }
  if (command == "unlisten") {
    auto id = builtin::unsigned_number(args, "eventId", command);
    if (!id) return failure_answer(id.error());
    // Unlistening an unknown id is not an error and answers null.
    listeners_.erase(*id);
    return success_answer_null();
  }
  if (command == "emit" || command == "emit_to") {
    auto name = builtin::text(args, "event", command);
    if (!name) return failure_answer(name.error());
    if (command == "emit_to") {
      // The one window and its one web view share the label; any other target has no listener.
      const json::Value& target = args["target"];
      const std::string* label = target.is_string() ? target.as_string() : target["label"].as_string();
      // A target other than this window answers success without delivering anything.
      if (label == nullptr || *label != context_.config->window.label) return success_answer_null();
    }
    // The payload is written once and spliced unchanged into every listener's event.
    const std::string payload = json::write_compact(args["payload"]);
    std::string script;
    for (const auto& [id, listener] : listeners_) {
      if (listener.event != *name) continue;
      std::string event_json;
      // The writer yields e.g. {"event":"x","id":3}; dropping the closing brace lets the payload
      // be appended to give {"event":"x","id":3,"payload":...}.
      json::Writer(event_json).begin_object().key("event").string(*name).key("id").integer(id).end_object();
      event_json.pop_back();  // reopen the object to add the payload as written
      event_json.append(",\"payload\":").append(payload).push_back('}');
      // One script carries a delivery call per matching listener, each guarded so it does nothing
      // when the page's bridge object is absent.
      script += "window.__TAVRIN__&&window.__TAVRIN__.__deliver(" + std::to_string(listener.handler) + "," +
                event_json + ");";
    }
    if (!script.empty()) {
      // The script is started with no callback, so this command answers before the page has run it
      // and never sees its errors.
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return success_answer_null();
  }
  return not_found("event", command);
}

std::uint64_t BuiltinCommands::add_resource(RgbaImage image) {
  const std::uint64_t id = next_id_++;
  images_[id] = std::move(image);
  return id;
}

CommandAnswer BuiltinCommands::image(std::string_view command, const json::Value& args) {
  if (command == "new") {
    auto rgba = builtin::bytes(args, "rgba", command);
    if (!rgba) return failure_answer(rgba.error());
    auto width = builtin::unsigned_number(args, "width", command);
    if (!width) return failure_answer(width.error());
    auto height = builtin::unsigned_number(args, "height", command);
    if (!height) return failure_answer(height.error());
    // The 16384 cap keeps the later int casts in range and keeps width * height * 4 from wrapping;
    // e.g. a 2 by 3 image must bring exactly 24 bytes.
    if (*width > 16384 || *height > 16384 || rgba->size() != *width * *height * 4) {
      return failure_answer("The image data does not match its width and height.");
    }
    RgbaImage image{std::move(*rgba), static_cast<int>(*width), static_cast<int>(*height)};
    return value_answer(json::Value(add_resource(std::move(image))));
  }
  if (command == "from_bytes" || command == "from_path") {
    std::vector<std::uint8_t> file;
    if (command == "from_bytes") {
      auto bytes = builtin::bytes(args, "bytes", command);
      if (!bytes) return failure_answer(bytes.error());
      file = std::move(*bytes);
    } else {
      auto path = builtin::text(args, "path", command);
      if (!path) return failure_answer(path.error());
      std::ifstream in(*path, std::ios::binary);
      if (!in) return failure_answer("The image file could not be read.");
      // The whole file is read into memory before decoding.
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // File bytes from either source are decoded the same way as the window icon.
    auto image = image_from_pixbuf_file(file);
    if (!image) return failure_answer(image.error());
    return value_answer(json::Value(add_resource(std::move(*image))));
  }
  if (command == "rgba" || command == "size") {
    auto rid = builtin::unsigned_number(args, "rid", command);
    if (!rid) return failure_answer(rid.error());
    auto it = images_.find(*rid);
    if (it == images_.end()) return failure_answer("The image resource does not exist.");
    if (command == "size") return value_answer(size_value(it->second.width, it->second.height));
    // The pixels are returned as a JSON array with one number per byte.
    json::Array bytes(it->second.rgba.begin(), it->second.rgba.end());
    return value_answer(json::Value(std::move(bytes)));
  }
  return not_found("image", command);
}

CommandAnswer BuiltinCommands::resources(std::string_view command, const json::Value& args) {
  if (command == "close") {
    auto rid = builtin::unsigned_number(args, "rid", command);
    if (!rid) return failure_answer(rid.error());
    // Only image resources live in images_; a listener id shares the counter but closing it fails
    // here as an unknown resource.
    if (images_.erase(*rid) == 0) return failure_answer("The resource does not exist.");
    return success_answer_null();
  }
  return not_found("resources", command);
}

}  // namespace tavrin::shell
