// What each `LORVIK_*` setting changes, in a user's words, with its default
// as a user writes it: every row of the settings table, and the settings
// read by their own parts (logging, the console reports, tracing, the cloud
// probe). README.md's table of settings is rendered from this list, and a
// test keeps the two, and the settings table, in step.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvik::settings {

struct SettingDoc {
  std::string_view name;
  std::string_view shown_default;  // as a user would write it
  std::string_view what;           // what it changes, one sentence
};

// In the order the README lists them.
std::span<const SettingDoc> setting_docs();

// The README's table: a header and one row per setting, each line ending
// with "\n"; "|" in a text is escaped.
std::string settings_markdown_table();

}  // namespace lorvik::settings
