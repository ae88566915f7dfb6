#pragma once
// Python's str rules that need the Unicode tables: lower-casing and the letter-or-digit test.
#include <string>
#include <string_view>

namespace qv {

// str.lower(): the full Unicode lower-case mapping ("İ" becomes "i̇", a final sigma "ς"), not case
// folding ("ß" stays "ß").
std::string py_lower(std::string_view utf8);

// str.isalnum() of one code point: a letter (Lu, Ll, Lt, Lm, Lo) or a digit or numeral (Nd, Nl,
// No); ICU's own u_isalnum leaves out Nl and No.
bool py_isalnum(char32_t c);

}  // namespace qv
