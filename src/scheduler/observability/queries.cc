/*
 * Turns raw request text into typed query records. parse_form splits a query string and decodes
 * its parts, QueryReader keeps the decoded pairs, and each record's parse pulls its known fields
 * out by name, stopping at the first error. Keys that no parse asks for are ignored. Path segments
 * take a separate way through decode_path_segment, which shares the percent decoder but rejects
 * bad UTF-8 where the query side replaces it.
 */
#include "scheduler/observability/queries.h"

#include "core/util/env.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace lorvik::scheduler::observability {

namespace {

// The -1 for a non-digit lets the caller tell a broken escape from the valid digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; a "%" not followed by two hex digits is kept as is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside the text, so "%4" at the end is kept as written. Decoding is a
    // single pass whose output is not read again: "%2541" gives "%41", and "%2B" gives a plus sign
    // that is not then turned into a space.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// UTF-8 is checked only after decoding, because one character may be spread over several escapes,
// as in "%C3%A9".
std::string form_text(std::string_view s) {
  std::string decoded = percent_decode(s, true);
  if (utf8::is_valid(decoded)) return decoded;
  return utf8::decode_lossy(decoded);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. For "a=1&&b=x=y&c" the pairs are a with "1", b with "x=y" and c with an empty value.
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_text(piece), std::string());
    } else {
      pairs.emplace_back(form_text(piece.substr(0, eq)), form_text(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

Result<std::string> decode_path_segment(std::string_view segment) {
  // A plus sign stays a plus sign here; reading it as a space belongs to form encoding only.
  std::string decoded = percent_decode(segment, false);
  if (auto bad = utf8::utf8_error(decoded)) {
    return Error(str_cat("Invalid URL: path segment is not valid UTF-8 after percent-decoding (", *bad, ")"));
  }
  return decoded;
}

Result<std::optional<std::string>> QueryReader::text(std::string_view name) const {
  std::optional<std::string> found;
  // The scan goes on after a match in order to find a second one, and even an equal repeat such as
  // "limit=5&limit=5" is an error. Names are compared after decoding, so "l%69mit" also counts as
  // limit.
  for (const auto& [k, v] : pairs_) {
    if (k != name) continue;
    if (found) return Error(str_cat("duplicate field `", name, "`"));
    found = v;
  }
  return found;
}

Result<std::optional<uint64_t>> QueryReader::u64(std::string_view name) const {
  LORVIK_ASSIGN_OR_RETURN(std::optional<std::string> text_value, text(name));
  // An absent field gives an empty optional, not 0, which lets report builders tell "not given"
  // from an explicit zero. A field given with empty text is present and goes on to the number
  // parser.
  if (!text_value) return std::optional<uint64_t>();
  auto parsed = env::parse_int<uint64_t>(*text_value);
  if (!parsed.ok()) return Error(str_cat(name, ": ", parsed.error().message));
  return std::optional<uint64_t>(*parsed);
}

// The limit is stored as given; defaulting and capping happen in resolved(), so callers should
// size by that and not by the field.
Result<LimitQuery> LimitQuery::parse(std::string_view query) {
  QueryReader r(query);
  LimitQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.limit, r.u64("limit"));
  return q;
}

// The comma-separated lists are kept as one string here, and state names are not checked at this
// point.
Result<TasksQuery> TasksQuery::parse(std::string_view query) {
  QueryReader r(query);
  TasksQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.state, r.text("state"));
  LORVIK_ASSIGN_OR_RETURN(q.prefix, r.text("prefix"));
  LORVIK_ASSIGN_OR_RETURN(q.worker, r.text("worker"));
  LORVIK_ASSIGN_OR_RETURN(q.limit, r.u64("limit"));
  return q;
}

// Reads run in the order written, so with several bad fields the error names the first one in this
// list, not the first in the URL.
Result<LogsQuery> LogsQuery::parse(std::string_view query) {
  QueryReader r(query);
  LogsQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.level, r.text("level"));
  LORVIK_ASSIGN_OR_RETURN(q.worker, r.text("worker"));
  LORVIK_ASSIGN_OR_RETURN(q.target, r.text("target"));
  LORVIK_ASSIGN_OR_RETURN(q.message_contains, r.text("message_contains"));
  LORVIK_ASSIGN_OR_RETURN(q.limit, r.u64("limit"));
  LORVIK_ASSIGN_OR_RETURN(q.since_ns, r.u64("since_ns"));
  return q;
}

// A new filter needs both a member in the record and a read here; without the read its key would
// be silently ignored.
Result<SpansQuery> SpansQuery::parse(std::string_view query) {
  QueryReader r(query);
  SpansQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.name, r.text("name"));
  LORVIK_ASSIGN_OR_RETURN(q.min_duration_ms, r.u64("min_duration_ms"));
  LORVIK_ASSIGN_OR_RETURN(q.task, r.text("task"));
  LORVIK_ASSIGN_OR_RETURN(q.start_ns, r.u64("start_ns"));
  LORVIK_ASSIGN_OR_RETURN(q.end_ns, r.u64("end_ns"));
  LORVIK_ASSIGN_OR_RETURN(q.limit, r.u64("limit"));
  LORVIK_ASSIGN_OR_RETURN(q.min_span_id, r.u64("min_span_id"));
  LORVIK_ASSIGN_OR_RETURN(q.worker, r.text("worker"));
  return q;
}

Result<EventsQuery> EventsQuery::parse(std::string_view query) {
  QueryReader r(query);
  EventsQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.key, r.text("key"));
  LORVIK_ASSIGN_OR_RETURN(q.worker, r.text("worker"));
  LORVIK_ASSIGN_OR_RETURN(q.kind, r.text("kind"));
  LORVIK_ASSIGN_OR_RETURN(q.since_us, r.u64("since_us"));
  LORVIK_ASSIGN_OR_RETURN(q.limit, r.u64("limit"));
  return q;
}

Result<GraphTransitionsQuery> GraphTransitionsQuery::parse(std::string_view query) {
  QueryReader r(query);
  GraphTransitionsQuery q;
  LORVIK_ASSIGN_OR_RETURN(q.since, r.u64("since"));
  return q;
}

}  // namespace lorvik::scheduler::observability
