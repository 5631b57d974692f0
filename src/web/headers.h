// An ordered list of header fields with case-insensitive lookup, shared by
// requests and responses of every transport (HTTP/1.1, HTTP/2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace gw::http {

// Field names compare without regard to ASCII case.

// A Content-Length value: decimal digits only, within 64 bits.
std::optional<uint64_t> ParseLength(std::string_view text);

// Whether `value` is a host and optional port as a URI authority writes them
// (reg-name, IPv4 address or bracketed IP literal, then ":" and digits), with
// no user information. Empty is valid: a request may name no host. A value
// outside this syntax could not be put into a URL unchanged.
bool ValidHostValue(std::string_view value);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of `name` by one field.
  void Set(std::string name, std::string value);
  // Appends a field, keeping existing ones of the same name.
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace gw::http
