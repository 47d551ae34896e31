#include "gateway/sign_in_code.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "account/account_request.h"
#include "gateway/host_data_folder.h"
#include "gateway/host_files.h"
#include "json/value.h"
#include "platform/data_protection.h"
#include "storage/file_io.h"
#include "storage/utf8_check.h"

namespace tavrin::gateway {

bool is_sign_in_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<Result<std::string>> host_sign_in_code(runtime::ApplicationHandle app) {
  if (auto role = runtime::require_host_build(app); !role) co_return fail(std::move(role).error());

  auto folder = host_data_folder();
  if (!folder) co_return fail(std::string(kNoUserStorageMessage));
  // A key that cannot be read, however it fails (too large or no regular file included), is
  // no owner account.
  auto sealed = storage::read_regular_file(*folder / kHostKeyFileName, kHostFileSizeLimit);
  if (!sealed) co_return fail(std::string(kNoOwnerAccountMessage));

  const std::span<const std::uint8_t> sealed_bytes(reinterpret_cast<const std::uint8_t*>(sealed->data()),
                                                   sealed->size());
  auto plain = platform::apply_dpapi(sealed_bytes, platform::DpapiMode::Unprotect);
  if (!plain) co_return fail(std::move(plain).error());
  // The plain host key wipes itself however the command ends.
  SecretText credential{std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())};
  wipe_vector(*plain);
  if (auto error = storage::utf8_error(credential.text())) co_return fail(std::move(*error));

  json::Value body;
  body.set("username", std::string(kOwnerUserName));
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  account::ServiceEndpoint service = account::application_service(app);
  std::string path(kSignInCodePath);
  // The request's own copy of the key goes with the request; the move wipes what it leaves.
  std::optional<SecretText> token(credential);
  auto answer = co_await account::call_account_service(std::move(service), std::move(path), std::move(body),
                                                        std::move(token));
  credential.wipe();
  if (!answer) co_return fail(std::move(answer).error());

  const json::Value* code = answer->find("code");
  const std::string* text = code ? code->as_string() : nullptr;
  if (!text || !is_sign_in_code(*text)) co_return fail(std::string(kNoSignInCodeMessage));
  co_return *text;
}

}  // namespace tavrin::gateway
