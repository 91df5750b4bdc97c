#include "runtime/error.h"

#include <string>

namespace lorvik::runtime {
namespace {

// Boost's categories are meant to be derived from, yet its base has no
// virtual destructor; ours is a static never deleted through the base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RuntimeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "lorvik.runtime"; }
  std::string message(int ev) const override {
    switch (static_cast<RuntimeErrc>(ev)) {
      case RuntimeErrc::closed:
        return "channel closed";
    }
    return "unknown runtime error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& runtime_category() noexcept {
  static const RuntimeCategory category;
  return category;
}

}  // namespace lorvik::runtime
