/*
 * Parses a comma-separated filter text into a default level and a list of target prefixes, then
 * decides from them which events pass. Parsing leaves one directive per target, longest first, and
 * the lookup relies on that order to stop at its first match. A missing level means off
 * throughout, both for the default and for a directive.
 */
#include "core/logs/filter.h"

#include <algorithm>

namespace lorvik::log {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A directive's level into `out` (nullopt = off); false when `text` is no level.
bool parse_filter_level(std::string_view text, std::optional<LogLevel>& out) {
  // The level numbers are cast straight to LogLevel, so they must follow the enum's values. They
  // run against the digits users type: "1" is error, stored as 4.
  static constexpr struct {
    const char* name;
    const char* digit;
    int level;  // -1: off
  } kLevels[] = {{"off", "0", -1},   {"error", "1", 4}, {"warn", "2", 3},
                 {"info", "3", 2},   {"debug", "4", 1}, {"trace", "5", 0}};
  const std::string t = ascii_lower(text);
  for (const auto& l : kLevels) {
    if (t == l.name || t == l.digit) {
      out = l.level < 0 ? std::nullopt : std::optional<LogLevel>(static_cast<LogLevel>(l.level));
      return true;
    }
  }
  return false;
}

bool passes(std::optional<LogLevel> threshold, LogLevel level) {
  return threshold.has_value() && static_cast<int>(level) >= static_cast<int>(*threshold);
}

}  // namespace

LogFilter::LogFilter(std::optional<LogLevel> level) : default_(level) {}

LogFilter LogFilter::parse(std::string_view spec) {
  // Starts with the default off: "lorvik=debug" alone rejects even errors from other targets.
  LogFilter filter(std::nullopt);
  bool any_valid = false;
  size_t start = 0;
  // start may equal the size, giving an empty last piece; the step to comma + 1 then ends the
  // loop.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view d = trim_ascii(spec.substr(start, comma - start));
    start = comma + 1;
    // Span and field selectors never match here: events carry neither.
    if (d.empty() || d.find_first_of("[]{}\"") != std::string_view::npos) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      std::optional<LogLevel> level;
      if (parse_filter_level(d, level)) {
        // A later bare level replaces an earlier one.
        filter.default_ = level;
      } else {
        filter.directives_.push_back({std::string(d), LogLevel::Trace});
      }
      any_valid = true;
      continue;
    }
    std::string_view target = trim_ascii(d.substr(0, eq));
    std::optional<LogLevel> level;
    if (target.empty() || !parse_filter_level(trim_ascii(d.substr(eq + 1)), level)) continue;
    filter.directives_.push_back({std::string(target), level});
    any_valid = true;
  }
  // Tracked apart from the list because "off" is valid yet adds no directive, and must not turn
  // into errors only.
  if (!any_valid) return LogFilter(LogLevel::Error);
  // Longest target first; among equal targets the later directive wins.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walking backwards meets the latest of equal targets first. For "a=info,lorvik=warn,a=debug" it
  // keeps a=debug, skips a=info, then keeps lorvik=warn.
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The backward walk left the shortest first, so the order is restored for wants.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(unique);
  return filter;
}

bool LogFilter::wants(LogLevel level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match is final, even when off: with "info,lorvik=off" no lorvik event reaches the
    // default.
    if (target.starts_with(d.target)) return passes(d.level, level);
  }
  return passes(default_, level);
}

// Must not exceed a level wants could accept, since Subscriber rejects anything below it unasked.
// "error,lorvik=debug" gives Debug.
std::optional<LogLevel> LogFilter::min_level() const {
  std::optional<LogLevel> least = default_;
  for (const auto& d : directives_) {
    if (d.level && (!least || *d.level < *least)) least = d.level;
  }
  return least;
}

}  // namespace lorvik::log
