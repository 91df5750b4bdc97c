// The settings' documentation: every setting of the settings table is
// documented once, and README.md's table is the one rendered from the
// documentation (LORVIK_WRITE_README=1 makes this test rewrite it).
#include "core/settings/settings_docs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/settings/settings.h"
#include "core/util/env.h"

namespace lorvik::settings {
namespace {

// The newline belongs to the marker, so the compared text starts with the table's first line.
constexpr std::string_view kBegin = "<!-- settings table: generated from src/core/settings/settings_docs.cc -->\n";
constexpr std::string_view kEnd = "<!-- end of settings table -->\n";

TEST(SettingDocs, EverySettingOfTheTableIsDocumentedOnce) {
  std::set<std::string_view> documented;
  for (const SettingDoc& d : setting_docs()) {
    EXPECT_TRUE(d.name.starts_with("LORVIK_")) << d.name;
    // insert reports false for a name already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(documented.insert(d.name).second) << d.name << " twice";
    EXPECT_FALSE(d.shown_default.empty()) << d.name;
    EXPECT_TRUE(d.what.ends_with(".")) << d.name;
  }
  for (const RowInfo& r : rows()) EXPECT_TRUE(documented.contains(r.name)) << r.name << " is not documented";
}

TEST(SettingDocs, TheReadmeTableIsTheRenderedOne) {
  const std::string path = std::string(LORVIK_SOURCE_DIR) + "/README.md";
  std::string readme;
  {
    // The inner scope closes the file before the rewrite below opens the same path for writing.
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    readme = text.str();
  }
  const size_t begin = readme.find(kBegin);
  const size_t end = readme.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << "README.md lacks the line " << kBegin;
  ASSERT_NE(end, std::string::npos) << "README.md lacks the line " << kEnd;
  // The subtraction end - from is unsigned. The markers cannot overlap, so begin < end also means
  // from <= end.
  ASSERT_LT(begin, end);
  const size_t from = begin + kBegin.size();
  const std::string want = settings_markdown_table();
  const std::string have = readme.substr(from, end - from);
  // Rewrites only when the table differs and the variable is exactly 1; the test then passes
  // without comparing, and the next run checks the new file.
  if (have != want && env::env_get("LORVIK_WRITE_README") == std::optional<std::string>("1")) {
    readme.replace(from, end - from, want);
    // The temporary stream truncates the file and closes it at the end of the statement.
    std::ofstream(path) << readme;
    return;
  }
  EXPECT_EQ(have, want) << "rewrite it: LORVIK_WRITE_README=1 build/tests/core_tests --gtest_filter='SettingDocs.*'";
}

}  // namespace
}  // namespace lorvik::settings
