/*
 * Appends strings and numbers to the writer's text. The number calls first let separate() place a
 * comma or use up the pending key, so each counts as one JSON value.
 */
#include "scheduler/observability/json.h"

#include <charconv>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "core/util/float_text.h"
#include "core/util/utf8.h"

namespace lorvik::scheduler::observability {

namespace {

template <class T>
void append_integer(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Most texts (keys, addresses, prefix names) are plain ASCII that needs no
  // escape: copied as they are.
  if (json_string_is_plain(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  if (!utf8::is_valid(s)) {
    // Bad bytes are replaced before escaping, so the output remains valid UTF-8.
    const std::string fixed = utf8::decode_lossy(s);
    out.append(boost::json::serialize(boost::json::string_view(fixed.data(), fixed.size())));
    return;
  }
  out.append(boost::json::serialize(boost::json::string_view(s.data(), s.size())));
}

void JsonWriter::u64(uint64_t v) {
  separate();
  append_integer(out_, v);
}

void JsonWriter::i64(int64_t v) {
  separate();
  append_integer(out_, v);
}

void JsonWriter::f64(double v) {
  separate();
  append_json_f64(out_, v);
}

}  // namespace lorvik::scheduler::observability
