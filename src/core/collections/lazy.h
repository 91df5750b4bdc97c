// LazySet and LazyMap: a hash set and a hash map that hold no storage until
// the first insertion. Most task records never need their client-side sets;
// an unused one costs a single null pointer.
//
// Reading an unallocated collection behaves as reading an empty one. Taking
// all elements out, or removing the last one, puts the collection back into
// the unallocated state. Single-threaded, like the records that hold them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik {

namespace detail {

// One element in debug notation: texts quoted and escaped, numbers plain.
template <class T>
void append_debug_item(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_debug_str(out, std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    str_append(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this element type");
  }
}

// Braces around the items, "{a, b}" or, pretty, one item per line with a
// four-space indent and a trailing comma; empty is "{}" in both forms.
template <class Range, class AppendItem>
void append_debug_braces(std::string& out, const Range& items, bool pretty, AppendItem&& append_item) {
  out += '{';
  bool first = true;
  for (const auto& item : items) {
    if (pretty) {
      out += "\n    ";
    } else if (!first) {
      out += ", ";
    }
    append_item(out, item);
    if (pretty) out += ',';
    first = false;
  }
  if (pretty && !first) out += '\n';
  out += '}';
}

}  // namespace detail

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class LazySet {
 public:
  using Set = boost::unordered_flat_set<T, Hash, Eq>;
  using const_iterator = typename Set::const_iterator;

  LazySet() = default;
  LazySet(const LazySet& o) : set_(o.set_ ? std::make_unique<Set>(*o.set_) : nullptr) {}
  LazySet(LazySet&&) noexcept = default;
  LazySet& operator=(const LazySet& o) {
    if (this != &o) set_ = o.set_ ? std::make_unique<Set>(*o.set_) : nullptr;
    return *this;
  }
  LazySet& operator=(LazySet&&) noexcept = default;

  // True when `v` was not yet a member.
  bool insert(T v) {
    if (!set_) set_ = std::make_unique<Set>();
    return set_->insert(std::move(v)).second;
  }
  // True when `v` was a member.
  bool remove(const T& v) {
    if (!set_ || set_->erase(v) == 0) return false;
    if (set_->empty()) set_.reset();
    return true;
  }
  bool contains(const T& v) const { return set_ && set_->contains(v); }
  size_t len() const { return set_ ? set_->size() : 0; }
  bool empty() const { return len() == 0; }
  // Whether storage is allocated; for tests and memory accounting.
  bool allocated() const { return set_ != nullptr; }

  const_iterator begin() const { return set_ ? set_->cbegin() : empty_set().cbegin(); }
  const_iterator end() const { return set_ ? set_->cend() : empty_set().cend(); }

  // Every element, leaving this set unallocated.
  Set take_all() {
    Set out;
    if (set_) out = std::move(*set_);
    set_.reset();
    return out;
  }

  // {"a", "b"}; the pretty form puts each element on its own line.
  void append_debug(std::string& out, bool pretty = false) const {
    detail::append_debug_braces(out, *this, pretty,
                                [](std::string& o, const T& v) { detail::append_debug_item(o, v); });
  }
  std::string debug_text(bool pretty = false) const {
    std::string out;
    append_debug(out, pretty);
    return out;
  }

 private:
  static const Set& empty_set() {
    static const Set empty;
    return empty;
  }
  std::unique_ptr<Set> set_;
};

// Values are stored inline: a reference to one is invalidated by the next insertion.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LazyMap {
 public:
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;
  using const_iterator = typename Map::const_iterator;

  LazyMap() = default;
  LazyMap(const LazyMap& o) : map_(o.map_ ? std::make_unique<Map>(*o.map_) : nullptr) {}
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) map_ = o.map_ ? std::make_unique<Map>(*o.map_) : nullptr;
    return *this;
  }
  LazyMap& operator=(LazyMap&&) noexcept = default;

  // Sets the value for `k`, returning the one it replaces.
  std::optional<V> insert(K k, V v) {
    if (!map_) map_ = std::make_unique<Map>();
    auto [it, inserted] = map_->try_emplace(std::move(k), std::move(v));
    if (inserted) return std::nullopt;
    // try_emplace left `v` untouched when the key was present.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(v);
    return old;
  }
  // The value `k` had, if any.
  std::optional<V> remove(const K& k) {
    if (!map_) return std::nullopt;
    auto it = map_->find(k);
    if (it == map_->end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    map_->erase(it);
    if (map_->empty()) map_.reset();
    return old;
  }
  const V* get(const K& k) const {
    if (!map_) return nullptr;
    auto it = map_->find(k);
    return it == map_->end() ? nullptr : &it->second;
  }
  V* get(const K& k) {
    if (!map_) return nullptr;
    auto it = map_->find(k);
    return it == map_->end() ? nullptr : &it->second;
  }
  bool contains(const K& k) const { return map_ && map_->contains(k); }
  size_t len() const { return map_ ? map_->size() : 0; }
  bool empty() const { return len() == 0; }
  bool allocated() const { return map_ != nullptr; }

  const_iterator begin() const { return map_ ? map_->cbegin() : empty_map().cbegin(); }
  const_iterator end() const { return map_ ? map_->cend() : empty_map().cend(); }

  // Every entry, leaving this map unallocated.
  Map take_all() {
    Map out;
    if (map_) out = std::move(*map_);
    map_.reset();
    return out;
  }

  // {"k": "v", ...}; the pretty form puts each entry on its own line.
  void append_debug(std::string& out, bool pretty = false) const {
    detail::append_debug_braces(out, *this, pretty, [](std::string& o, const auto& kv) {
      detail::append_debug_item(o, kv.first);
      o += ": ";
      detail::append_debug_item(o, kv.second);
    });
  }
  std::string debug_text(bool pretty = false) const {
    std::string out;
    append_debug(out, pretty);
    return out;
  }

 private:
  static const Map& empty_map() {
    static const Map empty;
    return empty;
  }
  std::unique_ptr<Map> map_;
};

}  // namespace lorvik
