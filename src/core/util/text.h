// Text building without <format> (not in GCC 12): str_cat joins strings and
// numbers, numbers through std::to_chars.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace lorvik {

namespace detail {

template <class T>
void append_piece(std::string& out, const T& v) {
  // bool and char are integral types too, so both are tested before the integer branch; a char
  // would otherwise print as its number.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars has room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else {
    // Depends on T so that it fires when this branch is instantiated, not when the template is
    // parsed.
    static_assert(sizeof(T) == 0, "str_cat: no text form for this type; format it first");
  }
}

}  // namespace detail

template <class... Args>
void str_append(std::string& out, const Args&... args) {
  (detail::append_piece(out, args), ...);
}

template <class... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  str_append(out, args...);
  return out;
}

}  // namespace lorvik
