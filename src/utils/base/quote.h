// The quoted form of texts and lists of texts, as the report names a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// One text in double quotes, escaped so that it reads back unambiguously: printable
// characters stay, the usual control characters get their backslash letters, other
// non-printable characters and invalid UTF-8 bytes get \x, \u or \U escapes.
void AppendQuoted(std::string& out, std::string_view text);

// "[" + the quoted texts separated by single blanks + "]".
std::string QuoteList(const std::vector<std::string>& texts);

}  // namespace utils
