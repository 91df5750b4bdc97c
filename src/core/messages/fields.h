// Field lists of wire records. Each record names its fields once, in wire
// order, through `wire_fields()`; the encoder, the decoder and the debug text
// are all derived from that one list, so the three can never disagree.
#pragma once

#include <string_view>
#include <tuple>

namespace lorvik {

// One field of a record: its debug name and where it lives. `As` overrides the
// wire rule when the C++ type alone does not decide it (void = the type's rule).
// An empty name marks the single value of a tuple-style variant such as
// `ToScheduler(...)`.
template <class C, class M, class As = void>
struct WireField {
  std::string_view name;
  M C::*member;
};

template <class As = void, class C, class M>
constexpr WireField<C, M, As> field(std::string_view name, M C::*member) {
  return {name, member};
}

// Records defined outside the message headers give their field list here.
template <class T>
struct ExternalWireFields;

}  // namespace lorvik
