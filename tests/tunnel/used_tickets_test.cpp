/*
 * Tests for the store of used ticket ids, which lets each id through once while it is remembered.
 * An id is kept for 65 whole seconds after use; at 66 it is pruned before the next check.
 * UsedTicketQueue holds at most 128 ids and refuses new ones while full. prune_used_tickets and
 * contains_used_ticket act on a plain list, keeping younger entries in order and matching ids
 * exactly.
 */
#include <gtest/gtest.h>

#include "tunnel/used_tickets.h"

namespace tavrin::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Left-pads n with zeros to 36 characters: 1 becomes 35 zeros and a "1".
std::string ticket_id(int n) {
  std::string id = std::to_string(n);
  return std::string(36 - id.size(), '0') + id;
}

TEST(UsedTickets, AnIdAdmitsOnceWhileItIsRemembered) {
  UsedTicketQueue queue;
  const auto now = Clock::now();
  EXPECT_TRUE(queue.admit(ticket_id(1), now));
  EXPECT_FALSE(queue.admit(ticket_id(1), now + 1s));
  EXPECT_FALSE(queue.admit(ticket_id(1), now + 65s + 999ms));  // 65 whole seconds: still remembered
  EXPECT_TRUE(queue.admit(ticket_id(1), now + 66s));           // 66: pruned first, then admitted again
  EXPECT_EQ(queue.entries().size(), 1u);
}

TEST(UsedTickets, PruningKeepsTheOrderOfTheYoungerEntries) {
  const auto now = Clock::now();
  // Entries 70 s and 66 s old are pruned; 65 s, 1 s old and one from the future stay.
  UsedTicketList tickets = {{now - 70s, ticket_id(1)}, {now - 65s, ticket_id(2)}, {now - 66s, ticket_id(3)},
                            {now - 1s, ticket_id(4)},  {now + 1s, ticket_id(5)}};
  prune_used_tickets(tickets, now);
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets[0].id, ticket_id(2));
  EXPECT_EQ(tickets[1].id, ticket_id(4));
  EXPECT_EQ(tickets[2].id, ticket_id(5));
  EXPECT_TRUE(contains_used_ticket(tickets, ticket_id(4)));
  EXPECT_FALSE(contains_used_ticket(tickets, ticket_id(1)));
  EXPECT_FALSE(contains_used_ticket(tickets, ticket_id(4).substr(1)));
}

TEST(UsedTickets, AFullQueueRefusesNewIdsUntilOldOnesAge) {
  UsedTicketQueue queue;
  const auto now = Clock::now();
  // 127 ids 10 s old, one short of the 128 the queue holds.
  for (int n = 0; n < 127; ++n) queue.remember(ticket_id(n), now - 10s);
  EXPECT_TRUE(queue.admit(ticket_id(1000), now));  // the 128th
  EXPECT_FALSE(queue.admit(ticket_id(1001), now));
  EXPECT_EQ(queue.entries().size(), 128u);
  // At now + 56 s the first 127 are 66 s old and pruned, leaving id 1000 and the newly admitted
  // 1001.
  EXPECT_TRUE(queue.admit(ticket_id(1001), now + 56s));  // the 127 old ones are 66 s old
  EXPECT_EQ(queue.entries().size(), 2u);
}

}  // namespace
}  // namespace tavrin::tunnel
