/*
 * Stores header fields as a list in insertion order and finds them by a case-insensitive scan,
 * handing out views into the stored values that a later change to the list can invalidate.
 */
#include "http/headers.h"

#include <algorithm>
#include <cctype>

namespace gw::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // With a=1, B=2, A=3 stored, setting A to 4 leaves B=2, A=4.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

}  // namespace gw::http
