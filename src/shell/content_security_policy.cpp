/*
 * Rewrites a policy string for one page by parsing it into directives, adding 'self' and the
 * page's script hashes to the first script-src, and writing it back. parse splits on semicolons
 * and then on blanks into a name and its sources. write joins them again with "; " and single
 * spaces, so the original spacing is not kept and empty segments vanish.
 */
#include "shell/content_security_policy.h"

#include <algorithm>
#include <vector>

namespace tavrin::shell {

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Directive names are ASCII and compared without regard to letter case.
bool is_script_src(std::string_view name) {
  constexpr std::string_view kName = "script-src";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           // Only the input is lowered, since kName is already lowercase, so "Script-SRC" matches.
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Runs of blanks collapse, and leading or trailing blanks leave no empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    std::size_t end = policy.find(';');
    std::vector<std::string> words = split_blanks(policy.substr(0, end));
    if (!words.empty()) {
      Directive d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
      directives.push_back(std::move(d));
    }
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return directives;
}

std::string write(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& source : d.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace

std::string amend_policy_for_page(std::string_view policy,
                                  std::span<const std::string_view> script_hashes) {
  if (script_hashes.empty()) return std::string(policy);
  std::vector<Directive> directives = parse(policy);
  // When the policy repeats script-src, only the first one is amended.
  auto script_src = std::find_if(directives.begin(), directives.end(),
                                 [](const Directive& d) { return is_script_src(d.name); });
  if (script_src == directives.end()) {
    // For "default-src 'none'" and one hash H the result is "default-src 'none'; script-src 'self'
    // H".
    directives.push_back({"script-src", {}});
    script_src = directives.end() - 1;
  }
  auto& sources = script_src->sources;
  // The test is exact, so "'SELF'" does not count and 'self' is added; hashes are appended without
  // checking for duplicates.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
  return write(directives);
}

}  // namespace tavrin::shell
