#include "engine/device_pairing.h"

#include <unicode/unistr.h>

#include <thread>

#include "account/account_request.h"
#include "account/current_account.h"
#include "account/unicode_trim.h"
#include "engine/active_stream.h"
#include "engine/engine_install.h"
#include "json/value.h"
#include "platform/random.h"
#include "runtime/blocking_job.h"
#include "storage/session_store.h"

// g++ 12 takes the frame of one of the coroutines below for a plain allocation and warns
// that Asio's own frame deallocation does not match it; the frames are Asio's throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrin::engine {
namespace {

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

// Sleeps a thread of the blocking pool, so that no worker of the runtime waits.
asio::awaitable<Result<void>> pause(std::chrono::steady_clock::duration duration) {
  auto job = runtime::run_blocking_job([duration] { std::this_thread::sleep_for(duration); });
  co_return co_await job.wait();
}

// Ends a pairing process that is no longer wanted and waits for it; errors are ignored.
void end_pairing_process(platform::ChildProcess& pairing) {
  (void)pairing.terminate();
  (void)pairing.wait();
}

}  // namespace

AppList parse_app_list(std::string_view output) {
  const std::string text = decode_lossy(output);
  AppList lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(account::trim_unicode_white_space(line));
    start = next;
  }
  return lines;
}

std::string format_pin(std::uint32_t value) {
  std::string pin = std::to_string(value % 10000);
  return std::string(4 - pin.size(), '0') + pin;
}

std::string make_pin() { return format_pin(platform::random_u32()); }

std::string pairing_status_path(std::string_view pairing_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/v1/pair/";
  for (char c : pairing_id) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '~') {
      path.push_back(c);
    } else {
      path.push_back('%');
      path.push_back(kHex[byte >> 4]);
      path.push_back(kHex[byte & 0x0f]);
    }
  }
  return path;
}

Result<AppList> read_assigned_desktop(const runtime::ApplicationHandle& app, const std::string& address) {
  auto command = engine_executable(app);
  if (!command) return fail(std::move(command).error());
  command->args = {"list", address};
  command->no_window = true;
  auto output = platform::run_process_to_end(std::move(*command));
  if (!output) return fail(engine_start_failure(std::move(output).error()));
  if (output->exit_code != 0) return fail(std::string(kListFailedMessage));
  return parse_app_list(output->standard_output);
}

asio::awaitable<Result<void>> run_pairing_exchange(runtime::ApplicationHandle app, std::string pin) {
  auto session = storage::load_session(app);
  if (!session) co_return fail(std::move(session).error());
  if (!*session) co_return fail(std::string(account::kSignInMessage));
  // The one plain copy of the token for every request of the exchange; each request gets a
  // copy of its own, and every copy wipes itself when dropped.
  const SecretText token = std::move((*session)->token);

  // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  const account::ServiceEndpoint service = account::application_service(app);
  json::Value body;
  body.set("pin", std::move(pin));
  auto created = co_await account::account_request(service, "/v1/pair", std::move(body), token);
  if (!created) co_return fail(std::move(created.error().message));
  const json::Value* id = created->find("id");
  const std::string* id_text = id ? id->as_string() : nullptr;
  if (id_text == nullptr) co_return fail(std::string(kPairingRefusedMessage));
  const std::string status_path = pairing_status_path(*id_text);

  for (int attempt = 0; attempt < kPairingStatusAttempts; ++attempt) {
    auto paused = co_await pause(app.timing().pairing_status_pause);
    if (!paused) co_return paused;
    auto answer = co_await account::account_request(service, status_path, std::nullopt, token);
    if (!answer) co_return fail(std::move(answer.error().message));
    const json::Value* status = answer->find("status");
    const std::string* status_text = status ? status->as_string() : nullptr;
    if (status_text == nullptr) continue;
    if (*status_text == "paired") co_return Result<void>();
    if (*status_text == "failed" || *status_text == "expired") co_return fail(std::string(kPairingFailedMessage));
  }
  co_return fail(std::string(kPairingFailedMessage));
}

Result<AppList> wait_for_paired_desktop(runtime::ApplicationHandle app, platform::ChildProcess pairing,
                                        std::string address) {
  std::optional<AppList> apps;
  for (int attempt = 0; attempt < kPairedListAttempts && !apps; ++attempt) {
    std::this_thread::sleep_for(app.timing().paired_list_pause);
    if (auto listed = read_assigned_desktop(app, address)) apps = std::move(*listed);
  }
  // Asked, not made, to close; the process is let go without waiting for it.
  (void)close_windows_of_process(pairing.id());
  if (!apps) return fail(std::string(kPairedButSilentMessage));
  return std::move(*apps);
}

asio::awaitable<Result<AppList>> ensure_engine_and_pairing(std::string address, runtime::ApplicationHandle app) {
  auto installed = co_await install_engine(app);
  if (!installed) co_return fail(std::move(installed).error());

  auto query = runtime::run_blocking_job([app, address] { return read_assigned_desktop(app, address); });
  auto listed = co_await query.wait();
  if (!listed) co_return fail(std::move(listed).error());
  // Any failure of `list` means that the engine is not paired with this gaming PC.
  if (*listed) co_return std::move(**listed);

  std::string pin = make_pin();
  auto command = engine_executable(app);
  if (!command) co_return fail(std::move(command).error());
  command->args = {"pair", "--pin", pin, address};
  command->stdin_mode = command->stdout_mode = command->stderr_mode = platform::StdioMode::Null;
  auto started = platform::spawn_process(*command);
  if (!started) co_return fail(engine_start_failure(std::move(started).error()));
  platform::ChildProcess pairing = std::move(*started);

  auto exchanged = co_await run_pairing_exchange(app, std::move(pin));
  if (!exchanged) {
    end_pairing_process(pairing);
    co_return fail(std::move(exchanged).error());
  }
  auto waiting = runtime::run_blocking_job(
      [app, pairing = std::move(pairing), address = std::move(address)]() mutable {
        return wait_for_paired_desktop(app, std::move(pairing), std::move(address));
      });
  auto paired = co_await waiting.wait();
  if (!paired) co_return fail(std::move(paired).error());
  co_return std::move(*paired);
}

}  // namespace tavrin::engine
