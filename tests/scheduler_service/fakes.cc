/*
 * Turns wire messages into short texts and short texts into keys, so tests can compare whole
 * batches as lists of strings. Describing a message looks through its envelope to the message
 * inside and lists keys in the order held there. The envelope's recipient is left out, so a test
 * that cares about it must check it separately.
 */
#include "scheduler_service/fakes.h"

#include <span>

#include "core/util/text.h"

namespace lorvik::scheduler::testing {

namespace {

std::string join_keys(std::span<const Key> keys) {
  std::string out;
  for (const Key& k : keys) {
    if (!out.empty()) out += ",";
    out += k.view();
  }
  return out;
}

template <class V>
std::string wire_name(const V& v) {
  return std::visit([](const auto& alt) { return std::string(std::decay_t<decltype(alt)>::wire_name); }, v);
}

}  // namespace

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    // With no separator left, end is npos and the count stays larger than what remains, so substr
    // stops at the end of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// An empty text yields one empty key, not an empty list.
std::vector<Key> key_list(const std::string& text) {
  std::vector<Key> out;
  for (auto& piece : split(text, ',')) out.push_back(Key(piece));
  return out;
}

std::string describe(const Message& m) {
  if (const auto* w = std::get_if<Message::ToWorker>(&m)) {
    if (const auto* c = std::get_if<WorkerMessage::ComputeTasks>(&w->msg)) {
      std::vector<Key> keys;
      for (const auto& t : c->tasks) keys.push_back(t.key);
      return str_cat("ComputeTasks[", join_keys(keys), "]");
    }
    if (const auto* f = std::get_if<WorkerMessage::FreeKeys>(&w->msg)) return str_cat("FreeKeys[", join_keys(f->keys), "]");
    if (const auto* g = std::get_if<WorkerMessage::GetData>(&w->msg)) {
      return str_cat("GetData[", join_keys(g->keys), "](", g->for_client.view(), ")");
    }
    return wire_name(w->msg);
  }
  if (const auto* c = std::get_if<Message::ToClient>(&m)) {
    if (const auto* k = std::get_if<ClientMessage::KeysInMemory>(&c->msg)) {
      return str_cat("KeysInMemory[", join_keys(k->keys), "]");
    }
    if (const auto* r = std::get_if<ClientMessage::TaskResults>(&c->msg)) {
      std::vector<Key> keys;
      // Only the keys are kept, so results with differing values read the same.
      for (const auto& [k, v] : r->results) keys.push_back(k);
      return str_cat("TaskResults[", join_keys(keys), "]");
    }
    if (const auto* e = std::get_if<ClientMessage::TaskErred>(&c->msg)) return str_cat("TaskErred(", e->key.view(), ")");
    return wire_name(c->msg);
  }
  if (const auto* s = std::get_if<Message::ToScheduler>(&m)) return wire_name(s->msg);
  return wire_name(static_cast<const MessageVariant&>(m));
}

std::vector<std::string> describe_all(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(describe(m));
  return out;
}

}  // namespace lorvik::scheduler::testing
