/*
 * Converts text to whole nanoseconds or bytes in integer arithmetic, so no floating-point rounding
 * comes in. Both parsers let ReadDecimal split a number into whole part, fraction and scale,
 * multiply these by the unit and test the result against a limit before narrowing it from 128
 * bits. Rejected text throws std::invalid_argument with the text quoted.
 */
#include "config/units.h"

#include <stdexcept>
#include <string>

#include "base/format.h"

namespace gw::config {
namespace {

using u128 = unsigned __int128;

// Digits of a number with an optional fraction: integer part and up to 18
// fraction digits (further digits cannot change a whole nanosecond or byte
// of any value that fits).
struct Decimal {
  // "1.25" is held as whole 1, fraction 25, scale 100.
  u128 whole = 0;
  u128 fraction = 0;
  u128 scale = 1;  // 10^(fraction digits kept)
  bool any_digit = false;
};

// Keeping whole parts below 2^64 leaves room for the largest unit factor (under 2^50) within 128
// bits.
constexpr u128 kLimit = u128(1) << 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits[.digits] from text at pos; false on overflow.
bool ReadDecimal(std::string_view text, std::size_t& pos, Decimal& d) {
  while (pos < text.size() && IsDigit(text[pos])) {
    d.whole = d.whole * 10 + static_cast<unsigned>(text[pos++] - '0');
    d.any_digit = true;
    if (d.whole >= kLimit) return false;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int kept = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      // Digits past the 18th are skipped but still consumed, so pos ends behind the number.
      if (kept < 18) {
        d.fraction = d.fraction * 10 + static_cast<unsigned>(text[pos] - '0');
        d.scale *= 10;
        ++kept;
      }
      // Set on either side of the point: ".5" and "5." count as numbers here, "." does not.
      d.any_digit = true;
      ++pos;
    }
  }
  return true;
}

[[noreturn]] void Invalid(std::string_view what, std::string_view text) {
  throw std::invalid_argument(Format("invalid %v %q", what, text));
}

}  // namespace

std::chrono::nanoseconds ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    uint64_t nanoseconds;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},           {"\u00b5s", 1000},         {"\u03bcs", 1000},
      {"ms", 1000000},     {"s", 1000000000},      {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000}};
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  // Tested after the sign, so "-0" and "+0" pass without a unit too.
  if (text.substr(pos) == "0") return std::chrono::nanoseconds(0);
  if (pos == text.size()) Invalid("duration", text);
  u128 total = 0;
  while (pos < text.size()) {
    Decimal d;
    if (!ReadDecimal(text, pos, d)) Invalid("duration", text);
    if (!d.any_digit) Invalid("duration", text);
    // The unit runs to the next digit or point, so "1m30s" gives "m" and then "s".
    std::size_t unit_start = pos;
    while (pos < text.size() && !IsDigit(text[pos]) && text[pos] != '.') ++pos;
    std::string_view unit = text.substr(unit_start, pos - unit_start);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      throw std::invalid_argument(unit.empty() ? Format("missing unit in duration %q", text)
                                               : Format("unknown unit %q in duration %q", unit, text));
    }
    // "1.5h" adds 3600 s and 5 * 3600 s / 10 = 1800 s. The division drops any part of a
    // nanosecond.
    total += d.whole * found->nanoseconds + d.fraction * found->nanoseconds / d.scale;
    if (total >= kLimit) Invalid("duration", text);
  }
  // The negative side reaches one further, to -2^63.
  const u128 max = negative ? (u128(1) << 63) : (u128(1) << 63) - 1;
  if (total > max) Invalid("duration", text);
  // 2^63 itself does not fit in int64_t, so total - 1 is negated and 1 taken off: 2 gives -1 - 1 =
  // -2. A total of 0 wraps and still comes out as 0.
  int64_t value = negative ? static_cast<int64_t>(-static_cast<int64_t>(total - 1) - 1)
                           : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(value);
}

uint64_t ParseByteSize(std::string_view text) {
  std::size_t pos = 0;
  Decimal d;
  // Unlike a duration, a size must start with a digit, so ".5k" is refused. any_digit is tested
  // first, which guarantees that text[0] exists.
  if (!ReadDecimal(text, pos, d) || !d.any_digit || !IsDigit(text[0])) Invalid("byte size", text);
  bool blank = pos < text.size() && text[pos] == ' ';
  if (blank) ++pos;
  u128 multiplier = 1;
  bool unit = false;
  if (pos < text.size()) {
    static constexpr std::string_view kLetters = "kmgtp";
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form.
    char lower = static_cast<char>(text[pos] | 0x20);
    if (auto index = kLetters.find(lower); index != std::string_view::npos && text[pos] != ' ') {
      // The position in kLetters gives the power: "m" has index 1, so 1000 * 1000.
      for (std::size_t i = 0; i <= index; ++i) multiplier *= 1000;
      unit = true;
      ++pos;
    }
  }
  if (unit && pos < text.size() && text[pos] == 'i') ++pos;
  bool b = pos < text.size() && (text[pos] == 'b' || text[pos] == 'B');
  if (b) ++pos;
  // A blank must be followed by a unit or a "b": "5 b" passes, "5 " does not.
  if (pos != text.size() || (blank && !unit && !b)) Invalid("byte size", text);
  // "1.5k" gives 1 * 1000 + 5 * 1000 / 10 = 1500.
  u128 value = d.whole * multiplier + d.fraction * multiplier / d.scale;
  if (value >= kLimit) Invalid("byte size", text);
  return static_cast<uint64_t>(value);
}

}  // namespace gw::config
