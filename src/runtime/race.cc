/*
 * Chooses which branch's exception a finished race reports, and handles a race given no branches.
 */
#include "runtime/race.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/util/result.h"

namespace lorvik::runtime::detail {
namespace {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::exception_ptr race_failure(const std::vector<std::size_t>& order,
                                const std::vector<std::exception_ptr>& errors) {
  // `order` lists branch indexes by finish: with {2, 0, 1}, where 2 succeeded, 0 was cancelled and
  // 1 threw, errors[1] is returned.
  for (std::size_t index : order) {
    if (errors[index] && !is_cancellation(errors[index])) return errors[index];
  }
  return nullptr;
}

void empty_race() { fatal("all branches are disabled and there is no else branch"); }

}  // namespace lorvik::runtime::detail
