#include "shell/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace tavrin::shell {
namespace {

std::string unique_name() {
  return instance_socket_name("app.tavrin.test", ::getuid(),
                              std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(SingleInstanceTest, NamesDifferByIdentifierUserAndTag) {
  EXPECT_EQ(instance_socket_name("app.tavrin.host", 1000), "tavrin-instance/app.tavrin.host/1000");
  EXPECT_EQ(instance_socket_name("app.tavrin.host", 1000, "t1"), "tavrin-instance/app.tavrin.host/1000/t1");
  EXPECT_NE(instance_socket_name("app.tavrin.host", 1000), instance_socket_name("app.tavrin.player", 1000));
  EXPECT_NE(instance_socket_name("app.tavrin.host", 1000), instance_socket_name("app.tavrin.host", 1001));
}

TEST(SingleInstanceTest, HandOverMessagesRoundTrip) {
  const SecondStart starts[] = {
      {{}, "/home/player"},
      {{"--gateway=1", "", "two words"}, "/"},
      {{"ünïcode"}, ""},
  };
  for (const SecondStart& start : starts) {
    SecondStart read;
    ASSERT_TRUE(decode_second_start(encode_second_start(start), read));
    EXPECT_EQ(read.args, start.args);
    EXPECT_EQ(read.working_dir, start.working_dir);
  }
  SecondStart ignored;
  EXPECT_FALSE(decode_second_start("", ignored));
  EXPECT_FALSE(decode_second_start(std::string_view("/home\0arg", 9), ignored));
}

TEST(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  const std::string name = unique_name();
  InstanceClaim first = claim_instance(name, {});
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));

  std::optional<SecondStart> received;
  watch_second_starts(std::move(std::get<FirstInstance>(first)), [&](SecondStart start) { received = start; });
  auto later = std::async(std::launch::async, [&] { return claim_instance(name, {{"a", "b"}, "/tmp"}); });
  // The first instance serves hand-overs from the main context.
  while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const InstanceClaim result = later.get();
  ASSERT_TRUE(std::holds_alternative<LaterInstance>(result));
  EXPECT_TRUE(std::get<LaterInstance>(result).handed_over);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(received->working_dir, "/tmp");
}

TEST(SingleInstanceTest, ALaterStartEndsEvenWhenTheFirstDoesNotAnswer) {
  const std::string name = unique_name();
  InstanceClaim first = claim_instance(name, {});
  ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));  // never watched: nobody answers
  const auto started = std::chrono::steady_clock::now();
  const InstanceClaim later = claim_instance(name, {{"x"}, "/"});
  ASSERT_TRUE(std::holds_alternative<LaterInstance>(later));
  EXPECT_FALSE(std::get<LaterInstance>(later).handed_over);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SingleInstanceTest, TheNameIsFreeAgainOnceTheFirstHasGone) {
  const std::string name = unique_name();
  {
    InstanceClaim first = claim_instance(name, {});
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(first));
  }
  EXPECT_TRUE(std::holds_alternative<FirstInstance>(claim_instance(name, {})));
}

}  // namespace
}  // namespace tavrin::shell
