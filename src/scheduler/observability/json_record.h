// Records written as JSON objects from one field list each: a record's .cc
// file lists its members once, as a tuple of `json_field(...)` in writer
// order, and its `write_json` overload is `write_fields` over that list.
// Containers and scalars are written by the templates below. For .cc files.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/shared.h"
#include "scheduler/observability/json.h"

namespace lorvik::scheduler::observability {

// One member of a record and its key. An optional member marked `omit` is
// left out when absent (instead of written as null).
template <class C, class M>
struct JsonField {
  std::string_view name;
  M C::*member;
  bool omit_absent = false;
};

template <class C, class M>
constexpr JsonField<C, M> json_field(std::string_view name, M C::*member) {
  return {name, member, false};
}
template <class C, class M>
constexpr JsonField<C, M> json_field_omitted_when_absent(std::string_view name, M C::*member) {
  return {name, member, true};
}

// The JSON form of a type that is not a record of this library (a core
// record, an enum): specialise with `static void write(JsonWriter&, const T&)`
// before the first write of that type.
template <class T>
struct JsonOf;

template <class T>
concept HasJsonOf = requires(JsonWriter& w, const T& v) { JsonOf<T>::write(w, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void write_json(JsonWriter& w, const T& v);

// One object from a record and its field list.
template <class T, class Fields>
void write_fields(JsonWriter& w, const T& record, const Fields& fields) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = record.*(field.member);
          if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
            if (field.omit_absent && !value) return;
          }
          w.key(field.name);
          write_json(w, value);
        };
        (one(f), ...);
      },
      fields);
  w.end_object();
}

inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, const SharedString& v) { w.string(v.view()); }
inline void write_json(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_json(JsonWriter& w, double v) { w.f64(v); }

template <class A, class B>
void write_json(JsonWriter& w, const std::pair<A, B>& v) {
  w.begin_array();
  write_json(w, v.first);
  write_json(w, v.second);
  w.end_array();
}

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

template <class T, size_t E>
void write_json(JsonWriter& w, std::span<T, E> v) {
  w.begin_array();
  for (const auto& item : v) write_json(w, item);
  w.end_array();
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
  write_json(w, std::span<const T>(v));
}

template <class T, size_t N>
void write_json(JsonWriter& w, const std::array<T, N>& v) {
  w.begin_array();
  for (const auto& item : v) write_json(w, item);
  w.end_array();
}

// Objects keyed by text, in the map's own order.
template <class K, class V, class... Rest>
void write_json(JsonWriter& w, const boost::unordered_flat_map<K, V, Rest...>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(std::string_view(k));
    write_json(w, v);
  }
  w.end_object();
}
template <class K, class V, class... Rest>
void write_json(JsonWriter& w, const std::map<K, V, Rest...>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(std::string_view(k));
    write_json(w, v);
  }
  w.end_object();
}

template <class T>
void write_json(JsonWriter& w, const T& v) {
  if constexpr (HasJsonOf<T>) {
    JsonOf<T>::write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.i64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.u64(static_cast<uint64_t>(v));
  } else {
    static_assert(sizeof(T) == 0, "write_json: no JSON form for this type");
  }
}

// The compact JSON text of one record.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  write_json(w, v);
  return out;
}

}  // namespace lorvik::scheduler::observability
