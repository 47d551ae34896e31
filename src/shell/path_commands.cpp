#include "shell/path_commands.h"

#include <glib.h>

#include <array>
#include <initializer_list>
#include <optional>

#include "json/writer.h"
#include "platform/folders.h"
#include "runtime/application_handle.h"
#include "shell/builtin_args.h"
#include "shell/command_answer.h"

namespace tavrin::shell {

namespace {

namespace fs = std::filesystem;

CommandAnswer value_answer(const json::Value& value) { return CommandAnswer{true, json::write_compact(value)}; }
CommandAnswer path_answer(const fs::path& path) { return success_answer(path.string()); }

// The well-known folders, by the toolkit's numbering and by name.
enum class Folder { audio = 1, cache, config, data, local_data, document, download, picture, public_dir, video,
                    resource, temp, app_config, app_data, app_local_data, app_cache, app_log, desktop,
                    executable, font, home, runtime, templates };

struct FolderName {
  std::string_view name;
  Folder folder;
};
constexpr std::array<FolderName, 23> kFolderNames{{
    {"Audio", Folder::audio},           {"Cache", Folder::cache},
    {"Config", Folder::config},         {"Data", Folder::data},
    {"LocalData", Folder::local_data},  {"Document", Folder::document},
    {"Download", Folder::download},     {"Picture", Folder::picture},
    {"Public", Folder::public_dir},     {"Video", Folder::video},
    {"Resource", Folder::resource},     {"Temp", Folder::temp},
    {"AppConfig", Folder::app_config},  {"AppData", Folder::app_data},
    {"AppLocalData", Folder::app_local_data}, {"AppCache", Folder::app_cache},
    {"AppLog", Folder::app_log},        {"Desktop", Folder::desktop},
    {"Executable", Folder::executable}, {"Font", Folder::font},
    {"Home", Folder::home},             {"Runtime", Folder::runtime},
    {"Template", Folder::templates},
}};

std::optional<Folder> read_folder(const json::Value& value) {
  if (const auto n = value.as_u64(); n && *n >= 1 && *n <= kFolderNames.size()) return static_cast<Folder>(*n);
  if (const std::string* s = value.as_string()) {
    for (const FolderName& entry : kFolderNames) {
      if (entry.name == *s) return entry.folder;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr) return std::nullopt;
  return fs::path(dir);
}

// The user's folders as the program itself finds them (platform/folders.h): GLib takes a
// relative XDG_* or HOME value as it is, which would name folders that depend on where the
// program was started, and data folders other than those the program keeps its data in.
std::optional<fs::path> inside(std::optional<fs::path> base, std::initializer_list<std::string_view> parts) {
  if (!base) return std::nullopt;
  for (std::string_view part : parts) *base /= part;
  return base;
}

std::optional<fs::path> folder_path(Folder folder, const PathContext& context) {
  switch (folder) {
    case Folder::audio: return special(G_USER_DIRECTORY_MUSIC);
    case Folder::document: return special(G_USER_DIRECTORY_DOCUMENTS);
    case Folder::download: return special(G_USER_DIRECTORY_DOWNLOAD);
    case Folder::picture: return special(G_USER_DIRECTORY_PICTURES);
    case Folder::public_dir: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case Folder::video: return special(G_USER_DIRECTORY_VIDEOS);
    case Folder::desktop: return special(G_USER_DIRECTORY_DESKTOP);
    case Folder::templates: return special(G_USER_DIRECTORY_TEMPLATES);
    case Folder::cache: return platform::cache_folder();
    case Folder::config: return platform::config_folder();
    case Folder::data:
    case Folder::local_data: return platform::local_app_data_folder();
    case Folder::temp: return fs::path(g_get_tmp_dir());
    case Folder::home: return platform::home_folder();
    // Without a runtime directory, the cache folder, as GLib gives.
    case Folder::runtime: {
      if (auto runtime = platform::runtime_folder()) return runtime;
      return platform::cache_folder();
    }
    case Folder::font: return inside(platform::local_app_data_folder(), {"fonts"});
    case Folder::app_config: return inside(platform::config_folder(), {context.identifier});
    case Folder::app_data:
    case Folder::app_local_data: return inside(platform::local_app_data_folder(), {context.identifier});
    case Folder::app_cache: return inside(platform::cache_folder(), {context.identifier});
    case Folder::app_log: return inside(platform::local_app_data_folder(), {context.identifier, "logs"});
    case Folder::resource: {
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/self/exe", error);
      if (error) return std::nullopt;
      return exe.parent_path();
    }
    case Folder::executable: return std::nullopt;  // no per-user folder of executables is defined
  }
  return std::nullopt;
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const std::string& part : parts) out /= part;
  return out;
}

// Lexically normal, without a trailing separator (except for the root itself).
fs::path normalized(const fs::path& path) {
  if (path.empty()) return ".";
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

CommandAnswer run_path_command(std::string_view command, const json::Value& args, const PathContext& context) {
  if (command == "join" || command == "resolve") {
    auto parts = builtin::texts(args, "paths", command);
    if (!parts) return failure_answer(parts.error());
    fs::path path = joined(*parts);
    if (command == "resolve") path = context.working_dir / path;
    return path_answer(normalized(path));
  }
  if (command == "resolve_directory") {
    auto directory = builtin::required(args, "directory", command);
    if (!directory) return failure_answer(directory.error());
    auto tail = builtin::optional_text(args, "path", command);
    if (!tail) return failure_answer(tail.error());
    const std::optional<Folder> folder = read_folder(**directory);
    if (!folder) return failure_answer(builtin::invalid_args("directory", command, "unknown directory"));
    std::optional<fs::path> base = folder_path(*folder, context);
    if (!base) return failure_answer(runtime::kUnknownPathMessage);
    return path_answer(*tail && !(*tail)->empty() ? *base / **tail : *base);
  }

  auto text = builtin::text(args, "path", command);
  if (!text) return failure_answer(text.error());
  const fs::path path(*text);
  if (command == "is_absolute") return value_answer(json::Value(path.is_absolute()));
  if (command == "normalize") return path_answer(normalized(path));
  if (command == "dirname") {
    const fs::path parent = normalized(path).parent_path();
    if (parent.empty()) return failure_answer("The path has no parent folder.");
    return path_answer(parent);
  }
  if (command == "extname") {
    const fs::path extension = normalized(path).filename().extension();
    if (extension.empty()) return failure_answer("The path has no extension.");
    return success_answer(extension.string().substr(1));
  }
  if (command == "basename") {
    auto ext = builtin::optional_text(args, "ext", command);
    if (!ext) return failure_answer(ext.error());
    std::string name = normalized(path).filename().string();
    if (name.empty() || name == "/" || name == "." || name == "..") {
      return failure_answer("The path has no file name.");
    }
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return success_answer(name);
  }
  return failure_answer("Command plugin:path|" + std::string(command) + " not found");
}

}  // namespace tavrin::shell
