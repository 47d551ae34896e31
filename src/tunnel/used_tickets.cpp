/*
 * Keeps admitted ticket ids in a mutex-guarded deque in the order they were admitted. admit first
 * prunes expired entries. It then refuses an id already held or any id when 128 are held, and
 * otherwise appends the new one.
 */
#include "tunnel/used_tickets.h"

#include <algorithm>

namespace tavrin::tunnel {

void prune_used_tickets(UsedTicketList& tickets, std::chrono::steady_clock::time_point now) {
  std::erase_if(tickets, [now](const UsedTicket& ticket) {
    // Ages are truncated to whole seconds: 65.9 s counts as 65 and is kept, while 66 s is removed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - ticket.admitted) > kUsedTicketRetention;
  });
}

bool contains_used_ticket(const UsedTicketList& tickets, std::string_view id) {
  return std::any_of(tickets.begin(), tickets.end(), [id](const UsedTicket& ticket) { return ticket.id == id; });
}

bool UsedTicketQueue::admit(std::string_view id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune_used_tickets(tickets_, now);
  // The capacity check comes after pruning, so expired entries free room first.
  if (contains_used_ticket(tickets_, id) || tickets_.size() >= kUsedTicketCapacity) return false;
  tickets_.push_back({now, std::string(id)});
  return true;
}

std::vector<UsedTicket> UsedTicketQueue::entries() const {
  std::lock_guard lock(mutex_);
  return {tickets_.begin(), tickets_.end()};
}

// There is no pruning and no capacity check here, so the list can grow past 128.
void UsedTicketQueue::remember(std::string id, std::chrono::steady_clock::time_point admitted) {
  std::lock_guard lock(mutex_);
  tickets_.push_back({admitted, std::move(id)});
}

}  // namespace tavrin::tunnel
