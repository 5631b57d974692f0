/*
 * Turns JSON text into generic values and values back into text. Parse drives Boost.JSON's push
 * parser with ValueBuilder, whose callbacks pile finished values on a stack until the root alone
 * remains. Writing has two ways in that share the same string and number routines: AppendValueImpl
 * walks a generic value recursively, while Writer emits tokens in the order its caller names them
 * and tracks open containers to place commas. Malformed text and non-finite numbers end in a
 * JsonError.
 */
#include "transfer/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "wire/utf8.h"

namespace gw::json {
namespace {

// Generous for real documents, small enough that the recursive writers below
// never exhaust the stack.
constexpr std::size_t kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no escape: printable ASCII except '"', '\\', '<', '>', '&'.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    // Control bytes and bytes from 0x80 up stay false, so the scan in AppendString stops at them
    // and decides there.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
  }
};
constexpr SafeTable kSafe;

// Builds generic values as Boost.JSON's own parser does, except that
// numbers which are not integers are read with std::from_chars: Boost's
// conversion can be off by a unit in the last place, and a number handed on
// (tags reach the transfer client) must keep its exact value.
struct ValueBuilder {
  using string_view = boost::json::string_view;
  using error_code = boost::system::error_code;
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // Children are pushed before their container: push_array(n) folds the top n values into one, and
  // push_object(n) does so with n keys and their values.
  boost::json::value_stack stack;
  std::string number;  // the earlier parts of a number split across input

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { return stack.push_object(n), true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) { return stack.push_array(n), true; }
  // Pieces of a split key or string gather on the stack until push_key or push_string adds the
  // last piece and closes it.
  bool on_key_part(string_view s, std::size_t, error_code&) { return stack.push_chars(s), true; }
  bool on_key(string_view s, std::size_t, error_code&) { return stack.push_key(s), true; }
  bool on_string_part(string_view s, std::size_t, error_code&) { return stack.push_chars(s), true; }
  bool on_string(string_view s, std::size_t, error_code&) { return stack.push_string(s), true; }
  bool on_number_part(string_view s, error_code&) { return number.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    number.append(s.data(), s.size());
    // "-0" keeps its sign, as it was written from a negative zero.
    const bool negative_zero = number == "-0";
    number.clear();
    // An int64 has no negative zero, so the value becomes a double, which AppendDouble writes as
    // -0 again.
    if (negative_zero) return stack.push_double(-0.0), true;
    return stack.push_int64(i), true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    // The parser has already worked out the integer, so the gathered text is dropped, or it would
    // run into the next number.
    number.clear();
    return stack.push_uint64(u), true;
  }
  bool on_double(double d, string_view s, error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    // from_chars needs the number's full text, which is why the earlier parts were gathered. The
    // result counts only if the whole text was consumed.
    const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range keeps Boost's reading (an infinity or zero).
    if (err == std::errc() && end == number.data() + number.size()) d = exact;
    number.clear();
    return stack.push_double(d), true;
  }
  bool on_bool(bool b, error_code&) { return stack.push_bool(b), true; }
  bool on_null(error_code&) { return stack.push_null(), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15],
                 kHex[(code >> 4) & 15], kHex[code & 15]};
  out.append(buf, 6);
}

void AppendInteger(std::string& out, auto value) {
  // The longest 64-bit integers, the int64 minimum and the uint64 maximum, take 20 characters, so
  // to_chars has room for either.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// `path` lists the keys leading to the one value that keeps its stored order;
// `sorted` is false inside that value.
void AppendValueImpl(std::string& out, const boost::json::value& value, bool sorted,
                     std::span<const std::string_view> path) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendInteger(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendInteger(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, value.get_double());
      return;
    case boost::json::kind::string:
      AppendString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        // The path is dropped at an array, so it can lead through object keys only.
        AppendValueImpl(out, item, sorted, {});
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      if (sorted) {
        members = SortedMembers(object);
      } else {
        for (const auto& member : object) members.push_back(&member);
      }
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, member->key());
        out += ':';
        // Each matching key uses up one path element, and the last match switches sorting off for
        // everything below it. With the path {"a", "b"}, the object under "a" is still sorted
        // (size 2 > 1), while the value under its "b" keeps stored order (size 1). Members off the
        // path inherit `sorted` and get an empty path, so an equal key deeper down does not match
        // by accident.
        if (!path.empty() && path.front() == std::string_view(member->key())) {
          AppendValueImpl(out, member->value(), path.size() > 1, path.subspan(1));
        } else {
          AppendValueImpl(out, member->value(), sorted, {});
        }
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

boost::json::value Parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<ValueBuilder> parser(options);
  parser.handler().stack.reset();
  boost::system::error_code ec;
  // The false says no more input follows, so a document cut short is an error and not a pause.
  // write_some stops after the document and any blanks behind it; whatever is left over is
  // reported as extra data.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) throw JsonError(ec.message());
  return parser.handler().stack.release();
}

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Runs of safe bytes are copied in one append, and only the byte that ends a run is examined
    // singly.
    std::size_t start = i;
    while (i < n && kSafe.safe[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + start, i - start);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Takes '<', '>' and '&' as well as the remaining control bytes.
        default: AppendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    std::size_t len = utf8::SequenceAt(text, i, code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) throw JsonError("unsupported value: non-finite number");
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, where it would print as 0e+00. The bounds are 1e-6
  // inclusive for fixed and 1e21 inclusive for scientific, so 0.000001 stays fixed and 1e21 prints
  // as 1e+21.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Without a precision argument to_chars picks the shortest digits that read back to the same
  // double. The fixed form is limited to magnitudes below 1e21, so it fits the buffer easily.
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(r.ptr - buf);
  // Negative exponents without a leading zero: 1e-07 becomes 1e-7.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // In 1e-07 the 7 moves over the 0 and the length drops from 5 to 4. An exponent such as -10
    // has no 0 in that place and is left alone.
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void AppendValue(std::string& out, const boost::json::value& value) {
  AppendValueImpl(out, value, true, {});
}

void AppendValueInOrder(std::string& out, const boost::json::value& value) {
  AppendValueImpl(out, value, false, {});
}

// When a key of the path is missing, nothing matches and the whole value comes out sorted, as from
// AppendValue.
void AppendValueInOrderAt(std::string& out, const boost::json::value& value,
                          std::initializer_list<std::string_view> in_order_path) {
  std::span<const std::string_view> path(in_order_path.begin(), in_order_path.size());
  AppendValueImpl(out, value, true, path);
}

std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// The pointers refer into `object`, so they hold only while it lives and is not modified. Byte
// order puts "B" before "a" and "a10" before "a2".
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

std::string Write(const boost::json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

// Places the comma due before a key or value. A value right after its key needs none and only
// clears the flag; otherwise the innermost open container tells whether something precedes. For
// {"id":"x","n":3}, Key("id") finds false and sets it, String passes on the flag, and Key("n")
// finds true and writes the comma. At top level nothing is open and no comma is written.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed after BeforeValue, so that the comma is settled in the enclosing container and the new
  // one starts empty.
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // Needs a matching Begin call, since pop_back on an empty vector is undefined. The enclosing
  // entry, already true, then governs the next comma.
  has_member_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  // Set last, because BeforeValue would otherwise take this key for a value and clear the flag.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Value(const boost::json::value& value) {
  BeforeValue();
  AppendValue(out_, value);
  return *this;
}

// The text is not checked or escaped, so the caller must pass exactly one complete JSON value; a
// fragment or an empty text would break the surrounding document.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

}  // namespace gw::json
