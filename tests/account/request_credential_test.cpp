// What the request path leaves behind of the bearer token in memory that libcurl gives back.
// libcurl's allocation functions are replaced for this test program: every block it frees is
// looked at first, and a header line that still holds the token is noted.
#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_request.h"
#include "fixtures/https_service.h"
#include "fixtures/run_async.h"

namespace tavrin::account {
namespace {

using namespace std::chrono_literals;
using testing::HttpsService;
using testing::run_async;
using testing::ScriptedAnswer;

constexpr std::string_view kBearer = "Authorization: Bearer ";

std::mutex freed_mutex;
std::vector<std::string> freed_bearer_lines;

void* observed_malloc(size_t size) { return std::malloc(size); }
void* observed_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void* observed_realloc(void* block, size_t size) { return std::realloc(block, size); }
char* observed_strdup(const char* text) { return ::strdup(text); }
void observed_free(void* block) {
  if (block) {
    const std::size_t size = ::malloc_usable_size(block);
    const char* bytes = static_cast<const char*>(block);
    if (size >= kBearer.size() && std::memcmp(bytes, kBearer.data(), kBearer.size()) == 0) {
      std::lock_guard lock(freed_mutex);
      freed_bearer_lines.emplace_back(bytes, ::strnlen(bytes, size));
    }
  }
  std::free(block);
}

// libcurl takes its allocation functions only at its first initialisation: before any test.
class ObserveCurlFrees : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, observed_malloc, observed_free, observed_realloc,
                                   observed_strdup, observed_calloc),
              CURLE_OK);
  }
};
[[maybe_unused]] ::testing::Environment* const observe_curl_frees =
    ::testing::AddGlobalTestEnvironment(new ObserveCurlFrees);

std::vector<std::string> take_freed_bearer_lines() {
  std::lock_guard lock(freed_mutex);
  return std::exchange(freed_bearer_lines, {});
}

TEST(RequestCredential, FreedMemoryIsObserved) {
  take_freed_bearer_lines();
  curl_slist* list = curl_slist_append(nullptr, "Authorization: Bearer probe");
  ASSERT_NE(list, nullptr);
  curl_slist_free_all(list);
  EXPECT_EQ(take_freed_bearer_lines(), std::vector<std::string>{"Authorization: Bearer probe"});
}

TEST(RequestCredential, HeaderLinesAreWipedHoweverTheRequestEnds) {
  const std::string token = "host-key-0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    bool with_body;
    std::chrono::milliseconds limit = 20s;
  };
  ScriptedAnswer silent = ScriptedAnswer::json(200, "{}");
  silent.never_answer = true;
  const Case cases[] = {
      {"answered", ScriptedAnswer::json(200, R"({"ok":true})"), false},
      {"refused, with a body", ScriptedAnswer::json(401, R"({"error":"No."})"), true},
      // Long enough for the request to reach the service on a loaded machine, which the
      // check below needs; the silent service makes the request wait all of it out.
      {"over the time limit", silent, true, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsService service;
    service.answer(c.with_body ? "POST" : "GET", "/v1/jobs/next", c.answer);
    ServiceEndpoint endpoint{service.origin(), HttpsService::authority_file(), c.limit};
    std::optional<json::Value> body;
    if (c.with_body) body = json::Value(json::Object{});
    take_freed_bearer_lines();
    auto answer = run_async(call_account_service(endpoint, "/v1/jobs/next", std::move(body), token));
    service.release_held();
    EXPECT_EQ(answer.has_value(), c.answer.status == 200 && !c.answer.never_answer);
    auto received = service.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(take_freed_bearer_lines(), std::vector<std::string>{});
  }
}

// The token handed to a request, short enough to live in a string's inline buffer: the
// caller's argument object keeps none of it once the request has taken it.
TEST(RequestCredential, TheCallersTokenArgumentKeepsNothing) {
  const std::string token = "host-key-7";
  HttpsService service;
  service.answer("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));
  ServiceEndpoint endpoint{service.origin(), HttpsService::authority_file(), 20s};
  using Token = std::optional<SecretText>;
  alignas(Token) unsigned char storage[sizeof(Token)];
  auto* argument = new (storage) Token(std::in_place, token);
  auto answer = run_async(account_request(endpoint, "/v1/me", std::nullopt, std::move(*argument)));
  EXPECT_TRUE(answer);
  const auto received = service.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Authorization"), "Bearer " + token);
  const std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
  // Emptying a string zeroes its first byte only: the rest would still be there.
  EXPECT_EQ(left.find(token.substr(1)), std::string_view::npos);
  argument->~Token();
}

}  // namespace
}  // namespace tavrin::account
