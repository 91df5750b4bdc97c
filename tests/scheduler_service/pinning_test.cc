/*
 * Checks how a textual core setting and a machine's core count become the core to pin to, or no
 * pinning, through a table of settings on eight cores and one single-core case.
 */
#include "scheduler/service/pinning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lorvik::scheduler {
namespace {

struct CoreCase {
  std::optional<std::string> value;
  std::optional<size_t> core;  // on an 8-core machine
};

class CoreChoice : public testing::TestWithParam<CoreCase> {};

TEST_P(CoreChoice, OnEightCores) {
  const auto& c = GetParam();
  // Keeps unset distinct from a given string; the view borrows from the test parameter, which
  // outlives the call.
  auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
  EXPECT_EQ(scheduler_core_choice(value, 8), c.core) << c.value.value_or("(unset)");
}

// Numbers past the end clamp to the last core, so "8" gives 7. Off-words match in lower case only:
// "OFF", like other unparsable text, gives 7. "-1" disables pinning, but "-2" does not.
INSTANTIATE_TEST_SUITE_P(Settings, CoreChoice,
                         testing::Values(CoreCase{std::nullopt, std::nullopt}, CoreCase{"", std::nullopt},
                                         CoreCase{" off ", std::nullopt}, CoreCase{"none", std::nullopt},
                                         CoreCase{"-1", std::nullopt}, CoreCase{"2", 2}, CoreCase{"+2", 2},
                                         CoreCase{" 3\t", 3}, CoreCase{"8", 7}, CoreCase{"99", 7},
                                         CoreCase{"auto", 7}, CoreCase{"-2", 7}, CoreCase{"OFF", 7},
                                         CoreCase{"None", 7}, CoreCase{"+", 7},
                                         CoreCase{"99999999999999999999999", 7}));

// Clamping 5 to the last of one core gives 0, a real core and not nullopt.
TEST(CoreChoice, OneCoreMachinePinsCoreZero) { EXPECT_EQ(scheduler_core_choice("5", 1), 0u); }

}  // namespace
}  // namespace lorvik::scheduler
