// The modules a pickle names for its globals, read off its opcodes: each
// protocol's global opcodes, names fetched back from the memo, strings that
// only look like names, and damaged or unknown input.
#include "core/pickle/module_scan.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvik {
namespace {

struct ScanCase {
  const char* name;
  std::string_view pickle;
  std::vector<std::string> modules;
};

// Pickles as pickle.dumps wrote them (the first four) or by hand.
const std::vector<ScanCase>& scan_cases() {
  using namespace std::string_view_literals;
  static const std::vector<ScanCase> cases = {
      {"protocol0_global", "ccollections\nOrderedDict\np0\n."sv, {"collections"}},
      {"protocol2_global", "\x80\x02" "ccollections\nOrderedDict\nq\x00."sv, {"collections"}},
      // (OrderedDict, Counter, b"c\nfake\n", "xml.dom") at protocol 4: the
      // second global takes its module from the memo; neither the bytes
      // that look like a GLOBAL nor a dotted string that no global uses count.
      {"protocol4_stack_global_and_memo",
       "\x80\x04\x95\x44\x00\x00\x00\x00\x00\x00\x00(\x8c\x0b" "collections\x94\x8c\x0bOrderedDict\x94\x93\x94h\x00"
       "\x8c\x07" "Counter\x94\x93\x94" "C\x07" "c\nfake\n\x94\x8c\x07xml.dom\x94t\x94."sv,
       {"collections"}},
      {"inst", "(ipkg.mod\nThing\n."sv, {"pkg.mod"}},
      {"several_in_order",
       "\x80\x04\x8c\x03" "a.b\x8c\x01x\x93" "cc.d\ny\n\x8c\x03" "a.b\x8c\x01z\x93."sv,
       {"a.b", "c.d"}},
      // PUT and GET in their text forms, the memo outliving a POP.
      {"text_memo", "X\x03\x00\x00\x00pkgp5\n0g5\nX\x04\x00\x00\x00name\x93."sv, {"pkg"}},
      {"module_not_a_string", "\x80\x04K\x01\x8c\x01x\x93."sv, {}},
      {"no_globals", "\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00K\x01K\x02\x86."sv, {}},
      {"cut_after_first_global",
       "\x80\x04\x95\x44\x00\x00\x00\x00\x00\x00\x00(\x8c\x0b" "collections\x94\x8c\x0bOrderedDict\x94\x93"sv,
       {"collections"}},
      {"cut_inside_a_length", "\x80\x04\x8c"sv, {}},
      {"length_past_the_end", "\x80\x04\x8c\xff" "ab\x93"sv, {}},
      {"line_without_newline", "ccollections"sv, {}},
      {"unknown_opcode_stops", "\x80\x04\xff" "ccollections\nOrderedDict\n."sv, {}},
      {"nothing_after_stop", ".ccollections\nOrderedDict\n"sv, {}},
      {"empty", ""sv, {}},
  };
  return cases;
}

class ModuleScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ModuleScan, FindsTheModulesOfTheGlobals) {
  const std::string_view p = GetParam().pickle;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  EXPECT_EQ(pickle_scan::referenced_modules(bytes), GetParam().modules);
}

INSTANTIATE_TEST_SUITE_P(Pickles, ModuleScan, ::testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lorvik
