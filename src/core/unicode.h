#pragma once
// Python's str rules that need the Unicode tables: lower-casing and the letter-or-digit test.
#include <string>
#include <string_view>

namespace qv {

// The code points of UTF-8 text; ill-formed bytes read as U+FFFD.
std::u32string code_points(std::string_view utf8);
// UTF-8 text of code points.
std::string utf8_of(std::u32string_view text);

// str.lower(): the full Unicode lower-case mapping ("İ" becomes "i̇", a final sigma "ς"), not case
// folding ("ß" stays "ß").
std::string py_lower(std::string_view utf8);

// str.isalnum() of one code point: a letter (Lu, Ll, Lt, Lm, Lo) or a digit or numeral (Nd, Nl,
// No); ICU's own u_isalnum leaves out Nl and No.
bool py_isalnum(char32_t c);

}  // namespace qv
