#pragma once
// Amending the configured content security policy for one served page.
#include <span>
#include <string>
#include <string_view>

namespace tavrin::shell {

// The policy with the page's script sources added: script-src is taken (or created empty),
// gets 'self' unless it has it, then the hashes in order. With no hashes the policy is
// returned as it is. Directives keep their order; a new script-src goes last.
std::string amend_policy_for_page(std::string_view policy,
                                  std::span<const std::string_view> script_hashes);

}  // namespace tavrin::shell
