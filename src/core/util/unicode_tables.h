// Code-point classes the text forms need, from generated range tables
// (scripts/gen_unicode_tables.py writes unicode_tables.cc).
#pragma once

namespace lorvik::unicode {

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};

// Printable in Python's str.isprintable sense: not Cc Cf Cs Co Cn Zl Zp Zs, but U+0020 is.
bool is_printable(char32_t c);
// Unicode Grapheme_Extend (combining marks and the few other extenders).
bool is_grapheme_extend(char32_t c);
// Unicode White_Space, the set a trim removes.
bool is_white_space(char32_t c);

}  // namespace lorvik::unicode
