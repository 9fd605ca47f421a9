/*
 * Parses JSON text into a flat array of nodes in document order and reads typed values,
 * enumerations and records from it. JsonDocument::parse keeps one copy of the text untouched and
 * lets RapidJSON decode a second one in place while JsonTreeBuilder appends nodes. A syntax error
 * is stored beside the nodes read before it, so readers can work through that part first.
 * JsonValue refers to the document and a node index, so the document must outlive its values.
 * Nodes of containers, null and booleans hold no text offset; when an error needs their place,
 * locate parses a scratch copy again and counts nodes.
 */
#include "records/json.h"

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tallyglass {

namespace {

using Node = JsonDocument::Node;

// Null and Bool nodes carry no data, so kTrue is where a boolean's value is kept. kIncomplete
// marks what a syntax error cut short, and kKey marks a member's name.
constexpr std::uint8_t kIncomplete = JsonDocumentNode::kIncomplete;
constexpr std::uint8_t kKey = JsonDocumentNode::kKey;
constexpr std::uint8_t kTrue = JsonDocumentNode::kTrue;

// Containers may nest this deep; the next level fails with "recursion limit exceeded". The
// limit also bounds the recursion of the tokeniser and of the readers.
constexpr std::uint32_t kMaxDepth = 127;

// NUL bytes after a text that RapidJSON parses (see JsonDocument::parse).
constexpr std::size_t kPadding = 4;

// ParsedInteger classifies integer text the way it is exposed to readers: a non-negative
// integer up to 2^64-1 is unsigned, a negative one down to -2^63 is signed, anything else
// (larger magnitudes, and -0) is a floating point number.
struct ParsedInteger {
  enum Class { Unsigned, Signed, Float } cls;
  // The absolute value, without the sign. It is 0 for Float, whose value has to be taken from the
  // text with number_value.
  std::uint64_t magnitude;
};

// The sign is taken off first because from_chars does not read a minus into an unsigned type. "-5"
// gives Signed with magnitude 5, and "18446744073709551616", which is 2^64, gives Float.
ParsedInteger classify_integer(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The error code catches a magnitude above 2^64-1; the pointer test catches text that is not
  // made of digits to its end.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return {ParsedInteger::Float, 0};
  }
  if (!negative) return {ParsedInteger::Unsigned, magnitude};
  // Minus zero would lose its sign as an integer. The bound is 2^63 itself, since that is the
  // magnitude of the smallest signed 64-bit value.
  if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return {ParsedInteger::Float, 0};
  return {ParsedInteger::Signed, magnitude};
}

// number_value is the double nearest to a JSON number's text. Most numbers have few digits: a
// mantissa below 2^53 and a power of ten up to 22 are both exact doubles, so one multiplication
// or division rounds correctly; other texts go to the general conversion.
double number_value(std::string_view text) {
  // The index is the power of ten. The last index, 22, is the limit tested before the table is
  // used, so both must change together.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  bool fast = true;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Leading zeros do not count as digits: "0.00012" has two. A sixteenth digit ends the fast
    // path, so a mantissa in use stays below 10^15 and is exact; after that it may wrap around,
    // but it is no longer used.
    if (mantissa != 0 && ++digits > 15) fast = false;
  }
  if (fast && i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
      // Each fraction digit moves into the mantissa and lowers the exponent by one: "12.5" becomes
      // 125 with exponent -1, and 125 / 10 gives 12.5.
      --exponent;
      if (mantissa != 0 && ++digits > 15) fast = false;
    }
  }
  if (fast && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int written = 0;
    // Stopping at 1000 keeps the sum from overflowing an int. Digits left over, as in "1e12345",
    // leave i before the end of the text, and that sends the number to the general conversion.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && written < 1000; ++i) {
      written = written * 10 + (text[i] - '0');
    }
    exponent += exponent_negative ? -written : written;
  }
  // The whole text must have been consumed and the combined exponent must lie in the table. For
  // "1.5e3" the mantissa is 15 and the exponent -1 + 3 = 2, giving 15 * 100 = 1500; "1e23" goes on
  // to from_chars.
  if (fast && i == text.size() && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(mantissa);
    const double v = exponent >= 0 ? m * kPow10[exponent] : m / kPow10[-exponent];
    // Negating after the scaling keeps the sign of zero, so "-0" becomes -0.0.
    return negative ? -v : v;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow becomes zero of the right sign; overflow cannot get here (rejected at parse).
    const std::string copy(text);
    // from_chars leaves value unchanged when the result is out of range, so strtod has to supply
    // it, and it needs a terminated string. For a magnitude that is too large it returns infinity,
    // which is what RawNumber tests for: "1e999" is refused that way.
    value = std::strtod(copy.c_str(), nullptr);
  }
  (void)ptr;
  return value;
}

// format_float writes a double in its shortest round-trip digits: "1000.0", "0.5", "1e-7",
// "1.5e300"; a float always shows a decimal point or an exponent.
std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The longest shortest-form double in scientific notation, such as "-1.7976931348623157e+308",
  // has 24 characters, so the conversion cannot run out of room and its error code is ignored.
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // The text is split into bare digits and an exponent: "1.2345e+02" gives the digits "12345" and
  // the exponent 2.
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  // from_chars accepts a minus but not a plus, so a leading plus is removed before the exponent is
  // read.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // With digits "12345" and exponent 2, point is 3 and k is -2, which places the decimal point
  // after the third digit: "123.45".
  const int point = exponent + 1;  // digits before the decimal point
  const int k = point - length;    // value = digits * 10^k
  // A whole number is padded with zeros: 1000 has the digit "1", point 4 and k 3, giving "1000.0".
  // The limit of 16 lets 1e15 be written out, while 1e16 stays "1e16".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions get zeros after the point: 0.00001 has point -4, so four zeros precede its
    // digit. At 0.000001 point is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit has no fraction to show, so no decimal point is written; the exponent alone
    // marks the text as a float.
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits[0], std::string_view(digits).substr(1), point - 1);
  }
  return out;
}

// debug_quote writes text in double quotes with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Taking the bytes as unsigned keeps those from 0x80 up out of the control character test, so
  // multi-byte UTF-8 passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// JsonError

JsonError::JsonError(std::string message, JsonPosition position)
    : message_(std::move(message)), position_(position) {}

std::string JsonError::what() const {
  return fmt::format("{} at line {} column {}", message_, position_.line, position_.column);
}

// ----------------------------------------------------------------------------------------------
// Building the tree

// JsonTreeBuilder receives RapidJSON's SAX events and appends nodes in document order. It
// records no positions: those are found again, only when an error needs one (`locate`).
class JsonTreeBuilder {
 public:
  using Ch = char;

  // base must be the start of the buffer that RapidJSON decodes, since node offsets are computed
  // as distances from it.
  JsonTreeBuilder(JsonDocument& doc, const char* base) : doc_(doc), base_(base) {}

  // Null and Bool events bring no pointer into the text, so their nodes hold no offset, and locate
  // has to replay the parse to find them.
  bool Null() { return scalar(JsonKind::Null, 0, 0, 0); }
  bool Bool(bool b) { return scalar(JsonKind::Bool, 0, 0, b ? kTrue : 0); }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber. These handlers
  // complete the interface the reader compiles against and would stop the parse if called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const Ch* str, rapidjson::SizeType length, bool) {
    // In place, a number is not moved: `str` is where it stands in the text.
    const std::string_view text(str, length);
    // The kind follows the spelling and not the value: 1.0 and 1e2 become Float, and the integer
    // readers refuse them although they are whole.
    bool is_float = false;
    bool has_exponent = false;
    for (char c : text) {
      if (c == '.') is_float = true;
      if (c == 'e' || c == 'E') is_float = has_exponent = true;
    }
    // Only an exponent or a very long mantissa can leave the range of a double.
    if ((has_exponent || length > 300) && std::isinf(number_value(text))) {
      // RapidJSON reports just that the handler stopped it, so the reason is left here for parse
      // to pick up. The offset lies behind the number's last byte: in "[1e999" it is 1 + 5 = 6,
      // which becomes column 6.
      pending_ = "number out of range";
      pending_offset_ = static_cast<std::size_t>(str - base_) + length;
      return false;
    }
    return scalar(is_float ? JsonKind::Float : JsonKind::Integer,
                  static_cast<std::uint32_t>(str - base_), length, 0);
  }

  bool String(const Ch* str, rapidjson::SizeType length, bool) {
    // Escapes are already decoded in place, so length is that of the decoded text. The first byte
    // has not moved, so its offset also holds in the untouched copy, which locate relies on.
    return scalar(JsonKind::String, static_cast<std::uint32_t>(str - base_), length, 0);
  }

  bool Key(const Ch* str, rapidjson::SizeType length, bool) {
    // The name gets a node of its own directly before its value; key_error finds it at the value's
    // index minus one.
    doc_.nodes_.push_back(
        Node{static_cast<std::uint32_t>(str - base_), length, JsonKind::String, kKey});
    expecting_value_ = true;
    return true;
  }

  bool StartObject() { return open(JsonKind::Object); }
  bool StartArray() { return open(JsonKind::Array); }
  bool EndObject(rapidjson::SizeType count) { return close(count); }
  bool EndArray(rapidjson::SizeType count) { return close(count); }

  // cut_off marks what the syntax error interrupted: a member or element whose value was
  // expected becomes a Broken value, and every open container is incomplete.
  void cut_off(bool value_expected) {
    // With no container open there is nothing to complete: if no root was read, the tree stays
    // empty and root() returns the syntax error.
    if (depth_ > 0) {
      const Node& container = doc_.nodes_[open_[depth_ - 1]];
      const bool in_object = container.kind == JsonKind::Object;
      // An object knows by itself that a name is waiting for its value, but no event announces an
      // array element, so the fault has to tell. `{"a":` gets a Broken value after the name and
      // `[1,` gets one after the 1, while `[1 2` gets none.
      if ((in_object && expecting_value_) || (!in_object && value_expected)) {
        doc_.nodes_.push_back(Node{0, 0, JsonKind::Broken, kIncomplete});
      }
    }
    // Innermost first, so that each container's children already know where they end.
    while (depth_ > 0) {
      const std::uint32_t index = open_[--depth_];
      Node& n = doc_.nodes_[index];
      n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
      n.flags |= kIncomplete;
      // data must be set before this call, because count_children stops at it.
      n.size = count_children(index);
    }
  }

  // count_children counts the members or elements read of a container cut off by the error.
  std::uint32_t count_children(std::uint32_t index) const {
    const Node& n = doc_.nodes_[index];
    const std::uint32_t step = n.kind == JsonKind::Object ? 2 : 1;  // a member: name and value
    std::uint32_t count = 0;
    // subtree_end passes over a child together with all it contains. For `{"a":1,"b"` the nodes
    // after the object are a, 1, b and a Broken value, which makes two members.
    for (std::uint32_t i = index + 1; i < n.data; ++count) {
      for (std::uint32_t k = 0; k < step && i < n.data; ++k) {
        i = detail::subtree_end(doc_.nodes_.data(), i);
      }
    }
    return count;
  }

  // Null unless the builder itself stopped the parse; parse then uses this message in place of
  // RapidJSON's error code.
  const char* pending() const { return pending_; }
  std::size_t pending_offset() const { return pending_offset_; }

 private:
  bool scalar(JsonKind kind, std::uint32_t data, std::uint32_t size, std::uint8_t flags) {
    doc_.nodes_.push_back(Node{data, size, kind, flags});
    expecting_value_ = false;
    return true;
  }

  bool open(JsonKind kind) {
    // Tested before anything is stored, so the container that goes too deep has no node.
    // expecting_value_ also keeps its state, and cut_off can still put a Broken value in that
    // place.
    if (depth_ >= kMaxDepth) {
      pending_ = "recursion limit exceeded";
      return false;
    }
    // The index is kept and not a pointer, since a later push_back may move the nodes. The node's
    // data and size stay 0 until close or cut_off fills them in.
    open_[depth_++] = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.push_back(Node{0, 0, kind, 0});
    expecting_value_ = false;
    return true;
  }

  bool close(rapidjson::SizeType count) {
    Node& n = doc_.nodes_[open_[--depth_]];
    // A container's data is the index just past its last descendant, which allows skipping it in
    // one step. In `[1,[2]]` the inner array is node 2 and its content node 3, so both arrays end
    // at 4.
    n.data = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.size = count;
    expecting_value_ = false;
    return true;
  }

  JsonDocument& doc_;
  const char* base_;
  // Node indexes of the containers still open, outermost first; depth_ is how many of them are in
  // use.
  std::uint32_t open_[kMaxDepth + 1] = {};
  std::uint32_t depth_ = 0;
  // True from a member's name until its value begins.
  bool expecting_value_ = false;
  const char* pending_ = nullptr;
  std::size_t pending_offset_ = 0;
};

namespace {

// TrackingStream is RapidJSON's in-place string stream without its copy optimisation, so that
// the reader's position (Tell) is true inside every callback. `locate` uses it on a scratch copy
// of the text; in place, the reader needs no stack of its own.
class TrackingStream {
 public:
  using Ch = char;
  explicit TrackingStream(char* begin) : src_(begin), dst_(nullptr), head_(begin) {}
  Ch Peek() const { return *src_; }
  Ch Take() { return *src_++; }
  // Counts bytes read, not bytes written, so it is an offset into the original text even after
  // decoded escapes have made the output shorter.
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  // Writing begins at the read position. A decoded escape is no longer than its spelling, so the
  // output does not overtake the input.
  Ch* PutBegin() { return dst_ = src_; }
  void Put(Ch c) { *dst_++ = c; }
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }
  void Flush() {}
  Ch* Push(std::size_t count) {
    Ch* begin = dst_;
    dst_ += count;
    return begin;
  }
  void Pop(std::size_t count) { dst_ -= count; }

 private:
  Ch* src_;
  Ch* dst_;
  Ch* head_;
};

// NodeLocator replays the events of a parse, counting nodes as the tree builder does, and
// notes where the target node begins and ends.
class NodeLocator : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NodeLocator> {
 public:
  NodeLocator(const TrackingStream& stream, std::uint32_t target)
      : stream_(stream), target_(target) {}

  bool Default() { return scalar(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return scalar(); }
  // Names count as well, because the tree builder stores a node for each; leaving them out would
  // shift the index of whatever follows.
  bool Key(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;

 private:
  bool scalar() {
    // A scalar's event comes after it was read, so its end is all that is known here. Returning
    // false stops the replay early, and found tells that stop from a syntax error.
    if (count_++ == target_) {
      end = stream_.Tell();
      found = true;
      return false;
    }
    return true;
  }
  // The recursive reader calls these after taking the bracket.
  bool open() {
    if (count_++ == target_) {
      begin = stream_.Tell() - 1;
      // Depth is kept one-based so that 0 can mean that the target has not been opened. In `[[1]]`
      // the inner array is node 1 and opens at depth 2; the first close at depth 2 is therefore
      // its own.
      depth_of_target_ = depth_ + 1;
    }
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_-- == depth_of_target_) {
      end = stream_.Tell();
      found = true;
      return false;
    }
    return true;
  }

  // This has to be the very stream the reader consumes: a copy would stay at its start and Tell
  // would not advance.
  const TrackingStream& stream_;
  std::uint32_t target_;
  std::uint32_t count_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t depth_of_target_ = 0;
};

}  // namespace

JsonDocument::Span JsonDocument::locate(std::uint32_t index) const {
  const Node& n = nodes_[index];
  // A Broken value has no text of its own, so it is placed where the parser stopped.
  if (n.kind == JsonKind::Broken) return {error_offset_, error_offset_};
  if (n.kind == JsonKind::Integer || n.kind == JsonKind::Float) return {n.data, n.data + n.size};
  if (n.kind == JsonKind::String) {
    // From the opening quote to the closing one, passing over escapes.
    std::size_t i = n.data;
    // The scan needs the untouched copy: in the decoded buffer the escapes are gone and the
    // closing quote no longer stands where it was.
    const std::string_view text = this->text();
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // data points behind the opening quote, hence the minus one. For `"ab"` at the start of the
    // text, data is 1, the scan stops at 3 and the span is 0 to 4. The minimum keeps the end
    // inside the text if the scan runs past it.
    return {n.data - 1, static_cast<std::uint32_t>(std::min(i + 1, text.size()))};
  }
  // Parsing in place overwrites its input, so the replay works on a copy and leaves the document's
  // text as it is.
  std::string scratch(text());
  scratch.append(kPadding - 1, '\0');  // with its own NUL, the padding of the parsed copy
  TrackingStream stream(scratch.data());
  NodeLocator locator(stream, index);
  rapidjson::Reader reader;
  // Number handling must match that of parse, since the locator depends on getting the same events
  // in the same order.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  reader.Parse<kFlags>(stream, locator);
  // A container cut off by the syntax error ends where the error was found.
  const std::size_t end = locator.found ? locator.end : error_offset_;
  if (n.kind == JsonKind::Null || n.kind == JsonKind::Bool) {
    // The replay gives just the end of a literal, and its start follows from its length: five
    // bytes for false, four for true and null.
    const std::size_t length = n.kind == JsonKind::Bool && !(n.flags & kTrue) ? 5 : 4;
    return {static_cast<std::uint32_t>(end - length), static_cast<std::uint32_t>(end)};
  }
  return {static_cast<std::uint32_t>(locator.begin), static_cast<std::uint32_t>(end)};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads eight bytes from any address, where a cast pointer would need alignment.
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  // The mask picks the top bit of each of the eight bytes; the leftover single bytes were merged
  // into the lowest one, so it covers them too. Empty text counts as ASCII.
  return (high & 0x8080808080808080ull) == 0;
}

// SyntaxFault is the message of a RapidJSON error, where it is reported, and whether a value
// was being read when it occurred.
struct SyntaxFault {
  std::string_view message;
  std::size_t index;  // position index (bytes before it on its line make the column)
  // Lets cut_off know that an open array was waiting for an element.
  bool value_expected;
};

// invalid_utf8_fault: a string is judged as UTF-8 once it is complete, so the fault is reported
// at its closing quote, unless the rest of the string holds a fault found on the way there.
SyntaxFault invalid_utf8_fault(std::string_view text, std::size_t offset) {
  const std::size_t len = text.size();
  for (std::size_t i = offset; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The index is one past the quote, so that the column counts the quote itself.
    if (c == '"') return {"invalid unicode code point", i + 1, true};
    if (c < 0x20) {
      return {"control character (\\u0000-\\u001F) found while parsing a string", i + 1, true};
    }
    if (c == '\\') {
      if (i + 1 >= len) break;
      const char e = text[i + 1];
      if (e == 'u') {
        std::size_t j = i + 2;
        while (j < len && j < i + 6 && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= len) break;
        if (j < i + 6) return {"invalid escape", j + 1, true};
        // The loop's own increment then moves to the byte after the four hex digits.
        i = j - 1;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return {"invalid escape", i + 2, true};
      } else {
        // Passes over the escaped character, so that `\"` is not taken for the closing quote.
        ++i;
      }
    }
  }
  return {"EOF while parsing a string", len, true};
}

SyntaxFault describe_syntax_error(std::string_view text, rapidjson::ParseErrorCode code,
                                  std::size_t offset) {
  const std::size_t len = text.size();
  const bool eof = offset >= len;
  // Positions count the offending byte: in `[1 2]` the reader stops at offset 3, the 2, and the
  // column is 4. At the end of the text there is no such byte and the length is used.
  const std::size_t at = eof ? len : offset + 1;  // the offending byte itself
  const char c = eof ? '\0' : text[offset];
  auto previous_non_space = [&]() -> char {
    std::size_t i = std::min(offset, len);
    while (i > 0 && is_space(text[i - 1])) --i;
    return i > 0 ? text[i - 1] : '\0';
  };
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
      if (eof) return {"EOF while parsing a value", len, false};
      return {"expected value", at, false};
    case kParseErrorDocumentRootNotSingular:
      return {"trailing characters", at, false};
    case kParseErrorValueInvalid: {
      // RapidJSON uses one code for several situations, so the text around the offset decides. `[`
      // alone is an unfinished list, while `[1,` is a missing value.
      if (eof && previous_non_space() == '[') return {"EOF while parsing a list", len, true};
      if (eof) return {"EOF while parsing a value", len, true};
      if (c == ']' && previous_non_space() == ',') return {"trailing comma", at, true};
      // A minus without a digit after it is reported at the byte behind the minus, so `-x` gives
      // an invalid number at column 2.
      if (offset > 0 && text[offset - 1] == '-') return {"invalid number", at, true};
      // A misspelt literal is reported where it departs from the expected word, so its first
      // letter has to be found by going back. `nul1` stops at offset 3, and going back reaches the
      // n; a lone `x` has no letters before it and is an expected value.
      std::size_t start = offset;
      while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
      if (start < offset && (text[start] == 't' || text[start] == 'f' || text[start] == 'n')) {
        return {"expected ident", at, true};
      }
      return {"expected value", at, true};
    }
    case kParseErrorObjectMissName:
      // A comma before the end means another member was begun: `{"a":1,` misses a value, while `{`
      // alone is an unfinished object.
      if (eof && previous_non_space() == ',') return {"EOF while parsing a value", len, false};
      if (eof) return {"EOF while parsing an object", len, false};
      // An empty object is no error, so a closing brace found where a name is due must follow a
      // comma.
      if (c == '}') return {"trailing comma", at, false};
      return {"key must be a string", at, false};
    case kParseErrorObjectMissColon:
      if (eof) return {"EOF while parsing an object", len, true};
      return {"expected `:`", at, true};
    case kParseErrorObjectMissCommaOrCurlyBracket:
      if (eof) return {"EOF while parsing an object", len, false};
      return {"expected `,` or `}`", at, false};
    case kParseErrorArrayMissCommaOrSquareBracket:
      if (eof) return {"EOF while parsing a list", len, false};
      return {"expected `,` or `]`", at, false};
    case kParseErrorStringUnicodeEscapeInvalidHex: {
      // Reported at the backslash; the fault is the first of the four bytes that is no hex digit.
      std::size_t i = offset + 2;
      while (i < len && i < offset + 6 && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= len) return {"EOF while parsing a string", len, true};
      return {"invalid escape", i + 1, true};
    }
    case kParseErrorStringEscapeInvalid:
      if (eof) return {"EOF while parsing a string", len, true};
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
      }
      // Reported at the backslash; the fault is the byte after it.
      if (offset + 1 >= len) return {"EOF while parsing a string", len, true};
      return {"invalid escape", offset + 2, true};
    case kParseErrorStringUnicodeSurrogateInvalid:
      if (eof) return {"EOF while parsing a string", len, true};
      return {"lone leading surrogate in hex escape", at, true};
    case kParseErrorStringMissQuotationMark:
      if (eof) return {"EOF while parsing a string", len, true};
      return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
    case kParseErrorStringInvalidEncoding:
      if (eof) return {"EOF while parsing a string", len, true};
      if (static_cast<unsigned char>(c) < 0x20) {
        return {"control character (\\u0000-\\u001F) found while parsing a string", at, true};
      }
      return invalid_utf8_fault(text, offset);
    case kParseErrorNumberTooBig: {
      std::size_t end = offset;
      while (end < len && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                           text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                           text[end] == 'e' || text[end] == 'E')) {
        ++end;
      }
      return {"number out of range", end, true};
    }
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      // `1.` at the end of the text is an unfinished value, whereas `1.x` is an invalid number at
      // column 3.
      if (eof) return {"EOF while parsing a value", len, true};
      return {"invalid number", at, true};
    default:
      return {"expected value", at, true};
  }
}

}  // namespace

JsonDocument JsonDocument::parse(std::string_view bytes) {
  JsonDocument doc;
  if (bytes.size() > 0xfffffff0u) {
    // Offsets into the text are 32 bits wide.
    doc.syntax_error_.emplace("input is too large", JsonPosition{1, 0});
    return doc;
  }
  doc.size_ = static_cast<std::uint32_t>(bytes.size());
  // RapidJSON's UTF-8 validation takes all continuation bytes a lead byte announces before it
  // judges them, so a truncated sequence at the end reads up to three bytes past the text: the
  // parsed copy ends in four NUL bytes.
  doc.storage_ = std::make_unique_for_overwrite<char[]>(2 * bytes.size() + 1 + kPadding);
  char* text = doc.storage_.get();
  // The buffer holds the text, a NUL, the copy to be decoded and the padding. For three bytes
  // these are offsets 0-2, 3, 4-6 and 7-10, eleven bytes in all. The first copy must stay
  // unchanged, since positions and replays are taken from it.
  std::memcpy(text, bytes.data(), bytes.size());
  text[bytes.size()] = '\0';
  std::memcpy(text + bytes.size() + 1, bytes.data(), bytes.size());
  std::memset(text + 2 * bytes.size() + 1, 0, kPadding);
  // A starting guess of one node for eight bytes. A denser text makes the array grow, which does
  // no harm because nodes refer to each other by index.
  doc.nodes_.reserve(bytes.size() / 8 + 8);

  char* buffer = text + bytes.size() + 1;
  rapidjson::InsituStringStream stream(buffer);
  JsonTreeBuilder builder(doc, buffer);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  // Text made of ASCII bytes only is valid UTF-8 as it stands; other text is validated string
  // by string.
  const rapidjson::ParseResult result =
      is_ascii(bytes) ? reader.Parse<kFlags>(stream, builder)
                      : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, builder);

  std::optional<SyntaxFault> fault;
  if (result.IsError()) {
    if (builder.pending() != nullptr) {
      // The two messages are told apart by their text, so this string must equal the one set in
      // JsonTreeBuilder::open.
      const bool depth = std::string_view(builder.pending()) == "recursion limit exceeded";
      // The reader stops after taking the bracket that went too deep.
      const std::size_t offset = depth ? result.Offset() : builder.pending_offset();
      fault = SyntaxFault{builder.pending(), offset, true};
    } else {
      fault = describe_syntax_error(doc.text(), result.Code(), result.Offset());
    }
  } else if (stream.Tell() < bytes.size()) {
    // RapidJSON stops at a NUL byte; anything from there on follows the root value.
    fault = SyntaxFault{"trailing characters", stream.Tell() + 1, false};
  }
  if (fault) {
    const std::size_t index = std::min(fault->index, bytes.size());
    // This is where the reader stopped, which can differ from the reported index; locate uses it
    // as the end of containers the fault left open.
    doc.error_offset_ = static_cast<std::uint32_t>(std::min(result.Offset(), bytes.size()));
    // The tree is completed before the document is handed out, so that containers have an end and
    // a child count even after a fault.
    builder.cut_off(fault->value_expected);
    doc.syntax_error_.emplace(std::string(fault->message), doc.position_at(index));
  }
  return doc;
}

JsonPosition JsonDocument::position_at(std::size_t offset) const noexcept {
  const std::string_view text_ = text();
  offset = std::min(offset, text_.size());
  JsonPosition pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = static_cast<std::uint32_t>(offset - line_start);
  return pos;
}

JsonResult<JsonValue> JsonDocument::root() const {
  // A fault further on does not prevent access: if any root was begun, it is returned and the
  // fault surfaces later.
  if (nodes_.empty() || nodes_[0].kind == JsonKind::Broken) {
    if (syntax_error_) return *syntax_error_;
    return JsonError("EOF while parsing a value", position_at(size_));
  }
  // The root is node 0, and the two zeros leave the value without a pinned position.
  return JsonValue(this, 0, 0, 0);
}

JsonStatus JsonDocument::finish() const {
  // root() can succeed on a text with a fault behind the part that was read, so this is where a
  // caller learns of it.
  if (syntax_error_) return *syntax_error_;
  return {};
}

// ----------------------------------------------------------------------------------------------
// Values


bool JsonValue::bool_value() const noexcept {
  return (doc_->nodes_[index_].flags & kTrue) != 0;
}

std::string_view JsonValue::text() const noexcept {
  const Node& n = doc_->nodes_[index_];
  // For a container data is a node index and not a text offset, so it must not be used to form a
  // view.
  if (n.kind != JsonKind::String && n.kind != JsonKind::Integer && n.kind != JsonKind::Float) {
    return {};
  }
  return {doc_->buffer() + n.data, n.size};
}


JsonMembers JsonValue::members() const noexcept {
  const Node& n = doc_->nodes_[index_];
  // A value that is not an object gets an empty range, from index_ + 1 to index_ + 1, so iterating
  // it yields no members.
  const std::uint32_t end = n.kind == JsonKind::Object ? n.data : index_ + 1;
  return JsonMembers(*this, index_ + 1, end);
}

JsonElements JsonValue::elements() const noexcept {
  const Node& n = doc_->nodes_[index_];
  const std::uint32_t end = n.kind == JsonKind::Array ? n.data : index_ + 1;
  return JsonElements(*this, index_ + 1, end);
}


// The error is dereferenced without a test, so this may be called just when the document has one.
JsonError JsonValue::syntax_error() const { return *doc_->syntax_error_; }

JsonValue JsonValue::pinned(JsonPosition position) const noexcept {
  // Errors from a pinned value report this position in place of the node's own. Lines count from
  // 1, so a line of 0 is raised to 1.
  return JsonValue(doc_, index_, std::max<std::uint32_t>(position.line, 1), position.column);
}

JsonValue JsonValue::pinned_to_end() const noexcept {
  if (is_pinned()) return *this;
  // Stores the node index and a marker instead of a position, which puts off the search until an
  // error is really built. A value already pinned keeps its earlier pin.
  return JsonValue(doc_, index_, index_, kPinNodeEnd);
}

JsonValue JsonValue::pinned_as(JsonValue other) const noexcept {
  // Just the pin comes from the other value; the node stays the same.
  return JsonValue(doc_, index_, other.pin_a_, other.pin_b_);
}

JsonPosition JsonValue::pin_position() const {
  // pin_a_ is a node index when the marker is set and a line number otherwise.
  if (pin_b_ == kPinNodeEnd) return doc_->position_at(doc_->locate(pin_a_).end);
  return {pin_a_, pin_b_};
}

JsonPosition JsonValue::end_position() const {
  if (is_pinned()) return pin_position();
  return doc_->position_at(doc_->locate(index_).end);
}

JsonPosition JsonValue::first_byte_position() const {
  if (is_pinned()) return pin_position();
  // The added one makes the column include the first byte: a brace at the start of the text is at
  // column 1.
  return doc_->position_at(std::size_t{doc_->locate(index_).begin} + 1);
}

JsonPosition JsonValue::error_position() const {
  if (is_pinned()) return pin_position();
  const Node& n = doc_->nodes_[index_];
  // A container is judged before it is read: its fault lies where it begins.
  const JsonDocument::Span span = doc_->locate(index_);
  // No byte of the container is counted, so a brace at the start of the text gives column 0.
  if (n.kind == JsonKind::Object || n.kind == JsonKind::Array) return doc_->position_at(span.begin);
  // A scalar is reported behind its last byte: the string in `{"a": "x"}` ends at offset 9, which
  // becomes column 9.
  return doc_->position_at(span.end);
}

JsonError JsonValue::error(std::string message) const {
  // A Broken value stands for the place the parser failed at, so the syntax error takes precedence
  // over a reader's complaint.
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  // Unlike the type errors below, this one points to the end of a container and not to its start.
  return JsonError(std::move(message), end_position());
}

JsonError JsonValue::invalid_type(std::string_view expected) const {
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  return JsonError(fmt::format("invalid type: {}, expected {}", unexpected(), expected),
                   error_position());
}

JsonError JsonValue::invalid_value(std::string_view expected) const {
  if (kind() == JsonKind::Broken) return *doc_->syntax_error_;
  return JsonError(fmt::format("invalid value: {}, expected {}", unexpected(), expected),
                   error_position());
}

std::string JsonValue::unexpected() const {
  switch (kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Integer: {
      // Integers outside the 64-bit range are shown as floats: 18446744073709551616 reads
      // "1.8446744073709552e19", and -0 reads "-0.0".
      const ParsedInteger n = classify_integer(text());
      if (n.cls == ParsedInteger::Unsigned) return fmt::format("integer `{}`", n.magnitude);
      if (n.cls == ParsedInteger::Signed) return fmt::format("integer `-{}`", n.magnitude);
      return fmt::format("floating point `{}`", format_float(number_value(text())));
    }
    case JsonKind::Float:
      return fmt::format("floating point `{}`", format_float(number_value(text())));
    case JsonKind::String: return fmt::format("string {}", debug_quote(text()));
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    case JsonKind::Broken: break;
  }
  return "value";
}

JsonError JsonMember::key_error(std::string message) const {
  if (value.is_pinned()) return JsonError(std::move(message), value.end_position());
  // The node before an unpinned value is its name, so the error points behind the name's closing
  // quote.
  return JsonError(std::move(message),
                   value.doc_->position_at(value.doc_->locate(value.index_ - 1).end));
}



// ----------------------------------------------------------------------------------------------
// Typed readers

JsonStatus read_json(JsonValue value, std::string& out) {
  // out is written after the checks have passed, so a failure leaves it unchanged; this holds for
  // the scalar readers below too. A Broken value fails here as well, and invalid_type then returns
  // the syntax error.
  if (value.kind() != JsonKind::String) return value.invalid_type("a string");
  out.assign(value.text());
  return {};
}

JsonStatus read_json(JsonValue value, bool& out) {
  if (value.kind() != JsonKind::Bool) return value.invalid_type("a boolean");
  out = value.bool_value();
  return {};
}

JsonStatus read_json(JsonValue value, double& out) {
  const JsonKind k = value.kind();
  // Both number kinds are accepted, so 5 is read as 5.0.
  if (k != JsonKind::Integer && k != JsonKind::Float) return value.invalid_type("f64");
  out = number_value(value.text());
  return {};
}

JsonStatus read_json(JsonValue value, float& out) {
  const JsonKind k = value.kind();
  if (k != JsonKind::Integer && k != JsonKind::Float) return value.invalid_type("f32");
  out = static_cast<float>(number_value(value.text()));
  return {};
}

namespace {

// read_integer reads an integer within [min, max] (max at most 2^64-1, min at least -2^63).
template <class Int>
JsonStatus read_integer(JsonValue value, Int& out, std::string_view expected) {
  if (value.kind() != JsonKind::Integer) return value.invalid_type(expected);
  const ParsedInteger n = classify_integer(value.text());
  switch (n.cls) {
    case ParsedInteger::Float:
      // An integer too large for 64 bits, or -0, counts as a float here and is a wrong type rather
      // than a wrong value.
      return value.invalid_type(expected);
    case ParsedInteger::Unsigned:
      // The largest value of Int is not negative, so the comparison is exact in unsigned form.
      // 3000000000 read as a 32-bit signed integer fails here.
      if (n.magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return value.invalid_value(expected);
      }
      out = static_cast<Int>(n.magnitude);
      return {};
    case ParsedInteger::Signed:
      // A Signed result is below zero, so no unsigned type can hold it.
      if constexpr (std::is_unsigned_v<Int>) {
        return value.invalid_value(expected);
      } else {
        // -magnitude, computed without overflowing at -2^63.
        const std::int64_t v = static_cast<std::int64_t>(0 - n.magnitude);
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return value.invalid_value(expected);
        }
        out = static_cast<Int>(v);
        return {};
      }
  }
  return value.invalid_type(expected);
}

}  // namespace

JsonStatus read_json(JsonValue value, std::int32_t& out) { return read_integer(value, out, "i32"); }
JsonStatus read_json(JsonValue value, std::int64_t& out) { return read_integer(value, out, "i64"); }
JsonStatus read_json(JsonValue value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}
JsonStatus read_json(JsonValue value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}

JsonStatus read_json(JsonValue value, Instant& out) {
  if (value.kind() != JsonKind::String) {
    return value.invalid_type("an RFC 3339 formatted date and time string");
  }
  auto parsed = parse_rfc3339(value.text());
  if (auto* e = std::get_if<Rfc3339Error>(&parsed)) return value.error(std::string(message(*e)));
  // Just the UTC instant is kept from the parsed time.
  out = std::get<Rfc3339Time>(parsed).utc;
  return {};
}

// Returns the position in spellings instead of a member, so one function can serve several
// enumerations; the caller turns the position into its own type.
JsonResult<std::size_t> read_enum_spelling(JsonValue value,
                                           std::span<const std::string_view> spellings,
                                           std::string_view expected) {
  auto lookup = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i] == text) return i;
    }
    return std::nullopt;
  };
  if (value.kind() == JsonKind::String) {
    if (auto rank = lookup(value.text())) return *rank;
    return value.error(fmt::format("unknown variant `{}`, expected {}", value.text(), expected));
  }
  if (value.kind() == JsonKind::Object) {
    // The one-member form {"Spelling": null}.
    auto members = value.members();
    auto first = members.next();
    if (!first) return std::move(first).error();
    std::optional<JsonMember> member = *first;
    if (member) {
      // The second step is needed to count the members, and it also brings out a syntax error
      // behind the first one.
      auto second = members.next();
      if (!second) return std::move(second).error();
      if (*second) member.reset();
    }
    // Reached by `{}` and by two or more members alike. The count is judged before the name, so an
    // unknown name among several members still gives this message.
    if (!member) return value.error("invalid value: map, expected map with a single key");
    const auto rank = lookup(member->key);
    if (!rank) {
      return member->key_error(
          fmt::format("unknown variant `{}`, expected {}", member->key, expected));
    }
    if (!member->value.is_null()) return member->value.invalid_type("unit");
    return *rank;
  }
  return value.invalid_type("string or map");
}

// ----------------------------------------------------------------------------------------------
// Records

namespace detail {

namespace {

template <class ErrorAt>
JsonStatus check_missing(std::uint64_t seen, std::span<const std::string_view> names,
                         std::span<const JsonPresence> presence, ErrorAt&& error_at) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Bit i of seen stands for names[i], which limits a record to 64 fields. The first missing
    // name in table order is the one reported.
    if (!(seen & (std::uint64_t{1} << i)) && presence[i] == JsonPresence::Required) {
      return error_at(fmt::format("missing field `{}`", names[i]));
    }
  }
  return {};
}

}  // namespace

JsonStatus read_fields_from_object(JsonValue object, std::span<const std::string_view> names,
                                   std::span<const std::uint32_t> signatures,
                                   std::span<const JsonPresence> presence,
                                   JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                          void*),
                                   const void* fields, void* out, JsonMemberList* leftover) {
  if (object.kind() != JsonKind::Object) return object.invalid_type("a map");
  const JsonFieldFinder finder(names, signatures);
  std::uint64_t seen = 0;
  auto members = object.members();
  JsonMember member;
  while (members.advance(member)) {
    if (auto i = finder.find(member.key)) {
      const std::uint64_t bit = std::uint64_t{1} << *i;
      // Tested before the second value is read, so the field keeps what the first one gave it.
      if (seen & bit) return member.key_error(fmt::format("duplicate field `{}`", names[*i]));
      seen |= bit;
      if (auto r = read_one(fields, *i, member.value, out); !r) return r;
    } else {
      // An unknown member is skipped, but if the syntax error lies inside it, the record must fail
      // with that error.
      if (auto r = member.value.check_complete(); !r) return r;
      // Without a leftover list, unknown members are dropped.
      if (leftover) leftover->push_back(member);
    }
  }
  // advance returns false at the end of the object and at a fault alike; this call tells them
  // apart. It must come before the search for missing fields, or a cut-off object would be blamed
  // for a field that was not reached.
  if (auto r = members.finished(); !r) return r;
  return check_missing(seen, names, presence,
                       [&](std::string message) { return object.error(std::move(message)); });
}

JsonStatus read_fields_from_members(std::span<const JsonMember> members, JsonValue owner,
                                    std::span<const std::string_view> names,
                                    std::span<const std::uint32_t> signatures,
                                    std::span<const JsonPresence> presence,
                                    JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                           void*),
                                    const void* fields, void* out, JsonMemberList* leftover) {
  // These members are read from a list and not from the text, so their errors are all reported at
  // one place, the end of the owner or the pin it already has.
  const JsonValue anchor = owner.pinned_to_end();
  const JsonFieldFinder finder(names, signatures);
  std::uint64_t seen = 0;
  for (const JsonMember& member : members) {
    if (auto i = finder.find(member.key)) {
      const std::uint64_t bit = std::uint64_t{1} << *i;
      if (seen & bit) return anchor.error(fmt::format("duplicate field `{}`", names[*i]));
      seen |= bit;
      // The value takes over the anchor's pin, so errors raised while reading it are reported
      // there too.
      if (auto r = read_one(fields, *i, member.value.pinned_as(anchor), out); !r) return r;
    } else if (leftover) {
      leftover->push_back(member);
    }
  }
  return check_missing(seen, names, presence,
                       [&](std::string message) { return anchor.error(std::move(message)); });
}

JsonStatus read_fields_from_elements(JsonValue array, JsonElements& cursor, std::uint32_t skipped,
                                     bool in_sequence, std::string_view expected,
                                     std::size_t field_count,
                                     JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                            void*),
                                     const void* fields, void* out) {
  // Elements are matched to fields by position. The cursor belongs to the caller, who may already
  // have taken elements from it.
  for (std::size_t i = 0; i < field_count; ++i) {
    auto next = cursor.next();
    if (!next) return std::move(next).error();
    if (!*next) {
      // i is the number of elements found: an array of two for a record of three fields reports
      // length 2.
      return array.error(
          fmt::format("invalid length {}, expected {} with {} elements", i, expected, field_count));
    }
    if (auto r = read_one(fields, i, **next, out); !r) return r;
  }
  auto extra = cursor.next();
  if (!extra) return std::move(extra).error();
  if (!*extra) return {};
  if (in_sequence) {
    // size() counts the whole array, so elements taken before this call are subtracted: five
    // elements with one skipped make a length of 4.
    const std::size_t total = array.size() - skipped;
    return array.error(fmt::format("invalid length {}, expected {} element{} in sequence", total,
                                   field_count, field_count == 1 ? "" : "s"));
  }
  // Read from the text, the array was expected to close after its last field.
  return JsonError("trailing characters", (**extra).first_byte_position());
}

JsonStatus read_fields_from_array(JsonValue array, std::string_view expected,
                                  std::size_t field_count,
                                  JsonStatus (*read_one)(const void*, std::size_t, JsonValue,
                                                         void*),
                                  const void* fields, void* out) {
  auto cursor = array.elements();
  // The cursor is new, so nothing was skipped. A pinned array takes the sequence wording for
  // surplus elements, and an unpinned one is reported as trailing characters.
  return read_fields_from_elements(array, cursor, 0, array.is_pinned(), expected, field_count,
                                   read_one, fields, out);
}

}  // namespace detail

}  // namespace tallyglass
