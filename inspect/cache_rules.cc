/*
 * Judges Cache-Control header values against a file's caching rule and gathers the breaches into
 * warning lines. parse_directives lower-cases the header and splits it on commas into three facts.
 * follows_cache_rule tests those facts against the rule. CacheReport::see counts each failure
 * under its rule and keeps the first location and header, and lines() turns them into at most two
 * warnings.
 */
#include "inspect/cache_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/quote.h"

namespace mosaicor {
namespace {

struct Directives {
  bool immutable = false;
  bool no_cache = false;  // no-cache or no-store
  std::optional<uint64_t> max_age;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

Directives parse_directives(std::string_view header) {
  std::string lower(header);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Directives found;
  std::string_view rest = lower;
  while (!rest.empty()) {
    // A directive with no comma runs to the end of the text: find gives npos, which min clamps to
    // the size.
    const size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view directive = trim(rest.substr(0, comma));
    // Skips the comma itself; min keeps the last directive from stepping past the end.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    if (directive == "immutable") {
      found.immutable = true;
    } else if (directive == "no-cache" || directive == "no-store") {
      found.no_cache = true;
    } else if (directive.starts_with("max-age=")) {
      uint64_t seconds = 0;
      const std::string_view digits = directive.substr(8);
      // from_chars stops at the first non-digit, so "max-age=60abc" still gives 60, while
      // "max-age=" or "max-age=x" leaves max_age unset. A later max-age replaces an earlier one.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec == std::errc()) {
        found.max_age = seconds;
      }
    }
  }
  return found;
}

}  // namespace

bool follows_cache_rule(std::string_view cache_control, CacheRule rule) {
  const Directives d = parse_directives(cache_control);
  if (rule == CacheRule::kImmutable) {
    // A missing max-age counts as 0 and fails. For example, "public, max-age=31536000, immutable"
    // passes, but "immutable, no-store" fails.
    return d.immutable && !d.no_cache && d.max_age.value_or(0) >= kLongMaxAge;
  }
  // A header with none of these directives has max_age unset, which never equals 0, so an empty
  // header fails this rule.
  return d.no_cache || (!d.immutable && d.max_age == 0u);
}

void CacheReport::see(const std::string& location, std::string_view cache_control, CacheRule rule) {
  if (follows_cache_rule(cache_control, rule)) return;
  Breaches& breaches = rule == CacheRule::kImmutable ? immutable_ : mutable_;
  // Only the first breach under each rule becomes the example; later ones only raise the count.
  if (breaches.count++ == 0) {
    breaches.example = location;
    breaches.example_header = cache_control;
  }
}

std::vector<std::string> CacheReport::lines() const {
  auto served = [](const Breaches& b) {
    return b.example_header.empty() ? fmt::format("{} is served without Cache-Control",
                                                  quoted_form(b.example))
                                    : fmt::format("{} is served with Cache-Control {}",
                                                  quoted_form(b.example), quoted_form(b.example_header));
  };
  std::vector<std::string> lines;
  if (immutable_.count > 0) {
    lines.push_back(fmt::format(
        "{} content-addressed shard(s) are not cached for good ({}); they should be "
        "\"public, max-age=31536000, immutable\"",
        immutable_.count, served(immutable_)));
  }
  if (mutable_.count > 0) {
    lines.push_back(fmt::format(
        "{} file(s) whose names stay while their bytes change may be cached ({}); they should be "
        "\"no-cache\"",
        mutable_.count, served(mutable_)));
  }
  return lines;
}

}  // namespace mosaicor
