#include "tunnel/used_tickets.h"

namespace tavrin::tunnel {

void prune_used_tickets(UsedTicketList&, std::chrono::steady_clock::time_point) {}
bool contains_used_ticket(const UsedTicketList&, std::string_view) { return false; }
bool UsedTicketQueue::admit(std::string_view, std::chrono::steady_clock::time_point) { return false; }
std::vector<UsedTicket> UsedTicketQueue::entries() const { return {}; }
void UsedTicketQueue::remember(std::string, std::chrono::steady_clock::time_point) {}

}  // namespace tavrin::tunnel
