// The tests' own way of calling commands must survive a command that answers late: a
// failing test stops waiting, and the command's answer comes afterwards.
#include "shell/dispatch_helpers.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

using namespace calls;

TEST(DispatchHelpersTest, AnAnswerThatComesAfterTheWaitLandsInAnswersThatStillExist) {
  CommandResponder late;
  {
    Answers answers;
    late = answers.responder();
    EXPECT_EQ(answers.count(), 0u);
  }  // the waiting side is gone, as after a wait that ran out
  late.respond(ok("null"));  // as a command still running would
  EXPECT_TRUE(late.spent());

  // Answers that are still there get the one answer as before.
  Answers answers;
  answers.responder().respond(ok("1"));
  EXPECT_EQ(answers.wait(), ok("1"));
}

}  // namespace
}  // namespace tavrin::shell
