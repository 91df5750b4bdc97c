// Error codes the runtime's asynchronous operations complete with, beside
// Asio's own (`operation_aborted` when a wait is cancelled).
#pragma once

#include <system_error>

#include <boost/system/error_code.hpp>

namespace lorvik::runtime {

using boost::system::error_code;

enum class RuntimeErrc {
  // The other side of a channel is gone: a send to a dropped receiver.
  closed = 1,
};

const boost::system::error_category& runtime_category() noexcept;

inline error_code make_error_code(RuntimeErrc e) noexcept {
  return error_code(static_cast<int>(e), runtime_category());
}

}  // namespace lorvik::runtime

template <>
struct boost::system::is_error_code_enum<lorvik::runtime::RuntimeErrc> : std::true_type {};
