// Plain scalars, resolved by the YAML 1.1 rules the agent configuration relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::yaml11 {

// "", "~", "null", "Null" and "NULL".
bool IsNullWord(std::string_view v);

// y, yes, true and on in any of the cases y/Y, yes/Yes/YES and so on are true, their
// opposites false; nullopt for any other text.
std::optional<bool> BoolWord(std::string_view v);

// The integer a plain scalar that is not a null word stands for: an integer in the binary,
// octal, decimal or hexadecimal notation, or a decimal floating-point number truncated toward
// zero, each with "_" allowed between digits. nullopt for any other text and for a value
// outside int64 (a floating-point value of 2^63 or more in magnitude, except -2^63 itself).
std::optional<int64_t> Integer(std::string_view v);

}  // namespace agent::yaml11
