#include "gateway/host_jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/account_service.h"
#include "fixtures/eventually.h"
#include "fixtures/host_gateway_service.h"
#include "gateway/host_key.h"
#include "gateway_test_support.h"
#include "runtime/spawn.h"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using ::tavrin::testing::AccountService;
using ::tavrin::testing::HostGatewayService;
using ::tavrin::testing::kPatience;
using ::tavrin::testing::RecordedRequest;
using ::tavrin::testing::ScriptedAnswer;

// The web API sits on the gateway port + 1 over HTTPS on loopback; at 65514 that gives 65515.
TEST(HostJobs, WebBaseIsTheNextPort) {
  EXPECT_EQ(sunshine_web_base(39241), "https://127.0.0.1:39242");
  EXPECT_EQ(sunshine_web_base(65514), "https://127.0.0.1:65515");
}

// A job must be an object whose id and pin are both strings. Extra fields are ignored, while a
// number, a missing field or an array means there is no job.
TEST(HostJobs, JobNeedsStringIdAndPin) {
  struct Case { const char* answer; bool job; };
  const Case cases[] = {
      {R"({"job":{"id":"j1","pin":"1234","extra":1}})", true},
      {R"({"job":null})", false},
      {R"({})", false},
      {R"({"job":{"id":"j1","pin":1234}})", false},
      {R"({"job":{"id":5,"pin":"1234"}})", false},
      {R"({"job":{"pin":"1234"}})", false},
      {R"({"job":["j1","1234"]})", false},
  };
  for (const Case& c : cases) {
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(read_pairing_job(*answer).has_value(), c.job) << c.answer;
  }
  EXPECT_EQ(read_pairing_job(*json::parse(cases[0].answer))->pin, "1234");
}

// Only the boolean true or the exact lower-case text "true" under "status" counts. A top-level
// array, even [true], does not.
TEST(HostJobs, OnlyTrueOrTheTextTrueIsSuccess) {
  struct Case { const char* answer; bool accepted; };
  const Case cases[] = {
      {R"({"status":true})", true},   {R"({"status":"true"})", true}, {R"({"status":false})", false},
      {R"({"status":"false"})", false}, {R"({"status":"TRUE"})", false}, {R"({"status":1})", false},
      {R"({"status":null})", false},  {R"({})", false},               {R"([true])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pin_accepted(*json::parse(c.answer)), c.accepted) << c.answer;
}

// Short ticks and pauses; the web API's limit only waited under (a case about it sets its own),
// so generous: a slow answer on a loaded machine must not turn into a retry the case counts.
runtime::Timing short_timing() {
  runtime::Timing timing;
  timing.job_poll_interval = 40ms;
  timing.sunshine_request_limit = kPatience;
  timing.pin_retry_pause = 5ms;
  return timing;
}

// The job loop against the stand-ins, stopped when the test ends.
class HostJobsLoop : public ::testing::Test {
 protected:
  // The plain credentials and key text are handed to share_credentials and share_host_key, so
  // these locals are left cleared. The lambda captures the shared copies and the port by value, so
  // the task does not rely on this frame.
  void start(runtime::Timing timing = short_timing()) {
    account::ServiceEndpoint service{accounts_.settings().origin, accounts_.settings().authority_file, kPatience};
    records::SunshineCredentials plain{testing::kSunshineUser, testing::kSunshinePassword};
    std::string key_text = testing::kTestHostKey;
    loop_.emplace(runtime::spawn_task([=, credentials = share_credentials(plain), key = share_host_key(key_text),
                                       port = port_.port]() {
      return run_host_jobs(credentials, key, port, service, timing);
    }));
  }
  void TearDown() override {
    if (loop_) {
      loop_->abort();
      (void)loop_->join_blocking();
    }
  }

  // The status reported for the next job with `pin`.
  std::string pair(const std::string& pin) {
    // The job id is derived from the number of results so far, so each call adds a new id. The
    // call then waits for exactly one more result.
    const auto before = host_.results().size();
    host_.add_job("job-" + std::to_string(before), pin);
    if (!host_.wait_for_results(before + 1, kPatience)) return "no report";
    return host_.results().back().status;
  }

  std::uint16_t port() const { return port_.port; }
  ::tavrin::testing::SunshineWebApi& sunshine() { return *port_.sunshine; }

  // accounts_ must be declared before host_, which is built from it; members are constructed in
  // declaration order.
  AccountService accounts_;
  HostGatewayService host_{accounts_, testing::kTestHostKey};
  testing::GatewayPort port_ = testing::GatewayPort::pick();
  std::optional<runtime::TaskHandle<void>> loop_;
};

// The PIN post must carry the web base as origin and a JSON content type, while the pairing list
// is a bare GET with no body and no origin.
TEST_F(HostJobsLoop, PairsAJobAndReportsIt) {
  start();
  host_.add_job("job-1", "1234");
  ASSERT_TRUE(host_.wait_for_results(1, kPatience));
  const std::string p = std::to_string(port());
  EXPECT_EQ(host_.results()[0].body, R"({"id":"job-1","port":)" + p + R"(,"status":"paired"})");

  auto next = accounts_.http().requests("POST", "/v1/host/next");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].body, R"({"port":)" + p + "}");
  EXPECT_EQ(next[0].header("authorization"), std::string("Bearer ") + testing::kTestHostKey);
  EXPECT_EQ(accounts_.http().requests("POST", "/v1/host/result")[0].header("authorization"),
            std::string("Bearer ") + testing::kTestHostKey);

  const std::string base = "https://127.0.0.1:" + std::to_string(port() + 1);
  auto lists = sunshine().pairing_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].body, "");
  EXPECT_FALSE(lists[0].header("origin"));
  EXPECT_EQ(lists[0].target, "/api/pin");
  auto posts = sunshine().pin_submissions();
  ASSERT_EQ(posts.size(), 1u);  // the stand-in refuses requests without the right basic authentication
  EXPECT_EQ(posts[0].body, R"({"name":"Tavrin","pin":"1234"})");
  EXPECT_EQ(posts[0].header("origin"), base);
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
}

// An id from a single pairing goes into the post as pairing_id, or null when that pairing has no
// id or is not an object. Two pairings fail without posting. A list that is not JSON, not an array
// or refused counts as no pairing. The HTTP status of the answer is ignored. Each refused answer
// is retried, up to 6 posts in all, before the job is reported failed.
TEST_F(HostJobsLoop, PairingListAndAnswerDecideTheOutcome) {
  start();
  struct Case {
    const char* what;
    ScriptedAnswer list;
    ScriptedAnswer answer;
    const char* status;
    std::size_t posts;
    const char* first_body;  // of the first submission, when there is one
  };
  const auto ok = ScriptedAnswer::json(200, R"({"status":true})");
  const auto list = [](const char* pairings) { return ScriptedAnswer::json(200, std::string("{\"pairings\":") + pairings + "}"); };
  const Case cases[] = {
      {"no pairing", list("[]"), ok, "paired", 1, R"({"name":"Tavrin","pin":"4321"})"},
      {"one pairing", list(R"([{"id":7}])"), ok, "paired", 1, R"({"name":"Tavrin","pairing_id":7,"pin":"4321"})"},
      {"one pairing without id", list(R"([{"name":"x"}])"), ok, "paired", 1,
       R"({"name":"Tavrin","pairing_id":null,"pin":"4321"})"},
      {"one pairing that is no object", list(R"(["x"])"), ok, "paired", 1,
       R"({"name":"Tavrin","pairing_id":null,"pin":"4321"})"},
      {"two pairings", list(R"([{"id":1},{"id":2}])"), ok, "failed", 0, nullptr},
      {"pairings no array", list(R"({"id":1})"), ok, "paired", 1, R"({"name":"Tavrin","pin":"4321"})"},
      {"list not JSON", ScriptedAnswer::text(200, "<html>"), ok, "paired", 1, R"({"name":"Tavrin","pin":"4321"})"},
      {"list refused", ScriptedAnswer::json(500, R"({"pairings":[{"id":1},{"id":2}]})"), ok, "paired", 1,
       R"({"name":"Tavrin","pin":"4321"})"},
      {"status 400 but true", list("[]"), ScriptedAnswer::json(400, R"({"status":true})"), "paired", 1, nullptr},
      {"the text true", list("[]"), ScriptedAnswer::json(200, R"({"status":"true"})"), "paired", 1, nullptr},
      {"the text false", list("[]"), ScriptedAnswer::json(200, R"({"status":"false"})"), "failed", 6, nullptr},
      {"TRUE in capitals", list("[]"), ScriptedAnswer::json(200, R"({"status":"TRUE"})"), "failed", 6, nullptr},
      {"the number 1", list("[]"), ScriptedAnswer::json(200, R"({"status":1})"), "failed", 6, nullptr},
      {"answer not JSON", list("[]"), ScriptedAnswer::text(200, "true"), "failed", 6, nullptr},
  };
  for (const Case& c : cases) {
    sunshine().http().answer("GET", "/api/pin", c.list);
    sunshine().answer_pin(c.answer);
    sunshine().http().clear_requests();
    EXPECT_EQ(pair("4321"), c.status) << c.what;
    auto posts = sunshine().pin_submissions();
    EXPECT_EQ(posts.size(), c.posts) << c.what;
    if (c.first_body && !posts.empty()) {
      EXPECT_EQ(posts[0].body, c.first_body) << c.what;
    }
    // Every attempt asks for the list first.
    EXPECT_EQ(sunshine().pairing_lists().size(), std::max<std::size_t>(c.posts, 1)) << c.what;
  }
}

// Each of the 6 attempts waits out the 1 s limit twice, once for the list and once for the post,
// plus the 20 ms pause, giving a lower bound of 12.12 s.
TEST_F(HostJobsLoop, SilentWebApiFailsAfterSixAttempts) {
  // Each request must reach the silent web API before its limit for the counts below, even
  // on a loaded machine.
  auto timing = short_timing();
  timing.sunshine_request_limit = 1s;
  timing.pin_retry_pause = 20ms;
  start(timing);
  sunshine().http().answer("GET", "/api/pin", ScriptedAnswer::silent());
  sunshine().answer_pin(ScriptedAnswer::silent());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pair("1111"), "failed");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(sunshine().pin_submissions().size(), 6u);
  EXPECT_EQ(sunshine().pairing_lists().size(), 6u);
  EXPECT_GE(took, 6 * (1s + 1s + 20ms));
  sunshine().http().release_held();
}

// Five 200 answers that are not jobs, then a 401, and the loop still polls at least 8 times. None
// of these answers leads to a web API request or a report.
TEST_F(HostJobsLoop, NoJobMeansNoRequestToTheWebApi) {
  for (const char* answer : {R"({"job":null})", R"({})", R"({"job":{"id":"j","pin":1234}})", R"({"job":{"id":5,"pin":"1"}})",
                             R"(not json)"}) {
    accounts_.http().answer_once("POST", "/v1/host/next", ScriptedAnswer::text(200, answer, "application/json"));
  }
  accounts_.http().answer_once("POST", "/v1/host/next", ScriptedAnswer::json(401, R"({"error":"no"})"));
  start();
  EXPECT_TRUE(::tavrin::testing::eventually(
      [&] { return accounts_.http().requests("POST", "/v1/host/next").size() >= 8; }, kPatience));
  EXPECT_TRUE(sunshine().http().requests().empty());
  EXPECT_TRUE(accounts_.http().requests("POST", "/v1/host/result").empty());
}

TEST_F(HostJobsLoop, FailedReportIsNotRepeatedAndAJobHandedOutAgainIsHandledAgain) {
  // Only the first report is answered with 500.
  accounts_.http().answer_once("POST", "/v1/host/result", ScriptedAnswer::json(500, R"({"error":"busy"})"));
  start();
  host_.add_job("same", "1234");
  ASSERT_TRUE(::tavrin::testing::eventually(
      [&] { return !accounts_.http().requests("POST", "/v1/host/result").empty(); }, kPatience));
  // Several more ticks pass without a second report.
  const auto nexts = accounts_.http().requests("POST", "/v1/host/next").size();
  ASSERT_TRUE(::tavrin::testing::eventually(
      [&] { return accounts_.http().requests("POST", "/v1/host/next").size() >= nexts + 3; }, kPatience));
  EXPECT_EQ(accounts_.http().requests("POST", "/v1/host/result").size(), 1u);

  // The report refused with 500 leaves host_ without a result, so the result awaited here comes
  // from handling "same" a second time, which also submits the PIN a second time.
  host_.add_job("same", "1234");
  ASSERT_TRUE(host_.wait_for_results(1, kPatience));
  EXPECT_EQ(host_.results()[0].id, "same");
  EXPECT_EQ(sunshine().pin_submissions().size(), 2u);
}

}  // namespace
}  // namespace tavrin::gateway
