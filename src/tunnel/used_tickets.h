#pragma once
// The ticket ids the gateway has admitted lately, so that a ticket admits one connection
// only. An id is remembered while its ticket could still pass the check (66 s).
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tunnel {

struct UsedTicket {
  std::chrono::steady_clock::time_point admitted;
  std::string id;
};

using UsedTicketList = std::deque<UsedTicket>;

// At most this many ids are remembered; a full queue refuses every new ticket.
inline constexpr std::size_t kUsedTicketCapacity = 128;
// An id whose age in whole seconds is above this is forgotten at the next pruning.
inline constexpr std::chrono::seconds kUsedTicketRetention{65};

// Removes, in place and keeping the order, every entry 66 whole seconds old or older.
void prune_used_tickets(UsedTicketList& tickets, std::chrono::steady_clock::time_point now);
// Whether an entry's id equals `id` byte for byte.
bool contains_used_ticket(const UsedTicketList& tickets, std::string_view id);

// One per gateway, shared by its connection handlers.
class UsedTicketQueue {
 public:
  // Prunes, then remembers `id` as admitted at `now`: false (and nothing remembered)
  // when the id is remembered already or the queue is full. Holds the lock for this only.
  bool admit(std::string_view id, std::chrono::steady_clock::time_point now);

  // What is remembered, oldest first.
  std::vector<UsedTicket> entries() const;
  // Remembers an entry as if admitted at `admitted` (no check, no pruning).
  void remember(std::string id, std::chrono::steady_clock::time_point admitted);

 private:
  mutable std::mutex mutex_;
  UsedTicketList tickets_;
};

}  // namespace tavrin::tunnel
