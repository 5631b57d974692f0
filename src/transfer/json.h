// The gateway's compact JSON: reading into generic values (Boost.JSON) and
// writing what the gateway hands to clients and to the transfer client. Output
// has no blanks between tokens, object keys of generic values in ascending
// order, record members in the order the caller writes them, and "<", ">",
// "&" written as \u003c, \u003e, \u0026 (also U+2028/U+2029 as escapes).
// Doubles print as the shortest text that reads back to the same value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace gw::json {

// A failure to read or write JSON; what() is the reason.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON document (nothing but blanks may follow it). Integers stay
// int64/uint64, other numbers are doubles. Throws JsonError.
boost::json::value Parse(std::string_view text);

// Appends `text` as a quoted, escaped JSON string. Invalid UTF-8 bytes are
// written as \ufffd.
void AppendString(std::string& out, std::string_view text);
// Appends a finite double in its shortest round-trip form (1e+21, 1e-7,
// 0.000001, 100). Throws JsonError for NaN and infinities.
void AppendDouble(std::string& out, double value);
// Appends a generic value; keys of every object in ascending byte order.
// Throws JsonError for non-finite numbers.
void AppendValue(std::string& out, const boost::json::value& value);
// Same, but objects keep their stored member order (used for records that
// were built member by member).
void AppendValueInOrder(std::string& out, const boost::json::value& value);

// Same as AppendValue, except that the value reached through the object keys
// `in_order_path` (e.g. {"orvane", "http-gateway"}) keeps its stored order.
void AppendValueInOrderAt(std::string& out, const boost::json::value& value,
                          std::initializer_list<std::string_view> in_order_path);

// The members of an object in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& object);

// AppendValue into a new string.
std::string Write(const boost::json::value& value);

// The JSON type of `value` as decoding errors name it: null, bool, number,
// string, array or object.
std::string_view KindName(const boost::json::value& value);

// Streaming writer for records: members come out in the order written, commas
// are placed automatically.
//   Writer w;
//   w.BeginObject().Key("id").String(id).Key("n").Int(3).EndObject();
//   send(w.str());
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);  // throws JsonError when not finite
  Writer& Bool(bool value);
  Writer& Null();
  // A generic value, object keys sorted (AppendValue).
  Writer& Value(const boost::json::value& value);
  // Already encoded JSON, inserted unchanged as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> has_member_;  // per open container: something written
  bool after_key_ = false;
};

}  // namespace gw::json
