#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/url_redaction.h"
#include "config/detail/utf8.h"

namespace tallyglass {

std::string default_agent_id() { return "tallyglass-1"; }
std::string default_log_level() { return "info"; }
std::string default_alerts_exchange() { return "quorvanta.alerts.evaluated"; }
std::string default_min_tier() { return "C"; }
std::string default_consumer_id() { return "terminal"; }

bool valid_consumer_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxConsumerIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<Theme> theme_named(std::string_view name) {
  if (name == "dark") return Theme::Dark;
  if (name == "light") return Theme::Light;
  return std::nullopt;
}

std::optional<std::string> filter_symbol(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t");
  std::string symbol(text.substr(first, last - first + 1));
  for (char& c : symbol) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return symbol;
}

namespace {

using boost::system::in_place_error;

// A reader error: the explanation and where in the file it applies.
struct TomlFault {
  std::string explanation;
  toml::source_position where{1, 1};
};

std::string render_fault(const TomlFault& fault) {
  return fmt::format("TOML parse error at line {}, column {}\n{}", fault.where.line,
                     fault.where.column, fault.explanation);
}

// describe renders a value the way the type errors name what was found:
// integer `5`, string "abc", boolean `true`, floating point `1.5`, sequence, map.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string out = "string \"";
      const std::string& text = node.as_string()->get();
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: {
      double v = *node.value<double>();
      std::string text = fmt::format("{}", v);
      if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array:
      return "sequence";
    default:  // tables and date-times read as maps
      return "map";
  }
}

TomlFault type_fault(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source().begin};
}

using Fault = std::optional<TomlFault>;

Fault read_text(const toml::node& node, std::string& out) {
  if (auto v = node.value_exact<std::string>()) {
    out = std::move(*v);
    return std::nullopt;
  }
  return type_fault(node, "a string");
}

Fault read_optional_text(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (auto fault = read_text(node, value)) return fault;
  out = std::move(value);
  return std::nullopt;
}

Fault read_bool(const toml::node& node, bool& out) {
  if (auto v = node.value_exact<bool>()) {
    out = *v;
    return std::nullopt;
  }
  return type_fault(node, "a boolean");
}

template <typename Unsigned>
Fault read_unsigned(const toml::node& node, Unsigned& out, std::string_view type_name) {
  auto v = node.value_exact<std::int64_t>();
  if (!v) return type_fault(node, type_name);
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<Unsigned>::max()) {
    return TomlFault{fmt::format("invalid value: integer `{}`, expected {}", *v, type_name),
                     node.source().begin};
  }
  out = static_cast<Unsigned>(*v);
  return std::nullopt;
}

// read_at_most reads an unsigned number of at most max (of what it counts, for the message).
template <typename Unsigned>
Fault read_at_most(const toml::node& node, Unsigned& out, std::string_view type_name, Unsigned max,
                   std::string_view what) {
  if (auto fault = read_unsigned(node, out, type_name)) return fault;
  if (out > max) {
    return TomlFault{fmt::format("invalid value: integer `{}`, expected at most {} {}", out, max, what),
                     node.source().begin};
  }
  return std::nullopt;
}

Fault read_display_mode(const toml::node& node, DisplayMode& out) {
  auto v = node.value_exact<std::string>();
  if (!v) return type_fault(node, "enum DisplayMode");
  if (*v == "compact") {
    out = DisplayMode::Compact;
  } else if (*v == "standard") {
    out = DisplayMode::Standard;
  } else {
    return TomlFault{fmt::format("unknown variant `{}`, expected `compact` or `standard`", *v),
                     node.source().begin};
  }
  return std::nullopt;
}

Fault read_theme(const toml::node& node, Theme& out) {
  auto v = node.value_exact<std::string>();
  if (!v) return type_fault(node, "enum Theme");
  if (auto theme = theme_named(*v)) {
    out = *theme;
    return std::nullopt;
  }
  return TomlFault{fmt::format("unknown variant `{}`, expected `dark` or `light`", *v), node.source().begin};
}

// read_list reads a non-empty array, each item with read_item (which gets the item's node).
template <class Item, class ReadItem>
Fault read_list(const toml::node& node, std::vector<Item>& out, std::string_view what, ReadItem read_item) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return type_fault(node, fmt::format("a sequence of {}", what));
  if (array->empty()) {
    return TomlFault{fmt::format("invalid length 0, expected at least one of {}", what), node.source().begin};
  }
  std::vector<Item> items;
  for (const toml::node& item : *array) {
    Item value{};
    if (auto fault = read_item(item, value)) return fault;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return std::nullopt;
}

Fault read_filter_symbol(const toml::node& node, std::string& out) {
  std::string text;
  if (auto fault = read_text(node, text)) return fault;
  auto symbol = filter_symbol(text);
  if (!symbol) return TomlFault{fmt::format("invalid value: {}, expected a symbol", describe(node)), node.source().begin};
  out = std::move(*symbol);
  return std::nullopt;
}

Fault read_filter_kind(const toml::node& node, AlertType& out) {
  auto v = node.value_exact<std::string>();
  if (!v) return type_fault(node, "enum AlertType");
  auto kind = enum_from_string<AlertType>(*v);
  if (!kind) {
    return TomlFault{fmt::format("unknown variant `{}`, expected {}", *v, EnumInfo<AlertType>::expected),
                     node.source().begin};
  }
  out = *kind;
  return std::nullopt;
}

// The members of a table in the order they stand in the file, so that the
// first fault reported is the first one a reader of the file meets.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> members;
  for (const auto& [key, node] : table) members.emplace_back(key.str(), &node);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return members;
}

// Each table reader fills its record from the keys it knows and ignores the rest.
using KeyReader = Fault (*)(std::string_view key, const toml::node& node, void* record);

Fault read_table(const toml::node& node, std::string_view struct_name, KeyReader reader, void* record) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return type_fault(node, fmt::format("struct {}", struct_name));
  for (const auto& [key, value] : in_file_order(*table)) {
    if (auto fault = reader(key, *value, record)) return fault;
  }
  return std::nullopt;
}

Fault read_agent_key(std::string_view key, const toml::node& node, void* record) {
  auto& agent = *static_cast<AgentConfig*>(record);
  if (key == "id") return read_text(node, agent.id);
  if (key == "log_level") return read_text(node, agent.log_level);
  return std::nullopt;
}

Fault read_connection_key(std::string_view key, const toml::node& node, void* record) {
  auto& connection = *static_cast<ConnectionConfig*>(record);
  if (key == "websocket_url") return read_optional_text(node, connection.websocket_url);
  if (key == "quic_url") return read_optional_text(node, connection.quic_url);
  if (key == "protocol") return read_optional_text(node, connection.protocol);
  if (key == "api_key") return read_optional_text(node, connection.api_key);
  return std::nullopt;
}

// read_broker_url reads one item of [rabbitmq] urls: a single amqp:// or amqps:// URL. An error
// shows the item with its password masked.
Fault read_broker_url(const toml::node& node, std::string& out) {
  if (auto fault = read_text(node, out)) return fault;
  const bool amqp = out.starts_with("amqp://") || out.starts_with("amqps://");
  const bool one = split_url_list(out).size() == 1;
  if (amqp && one) return std::nullopt;
  const toml::value<std::string> shown(redact_url_list_passwords(out));
  return TomlFault{fmt::format("invalid value: {}, expected {}", describe(shown),
                               amqp ? "one URL per item" : "an amqp:// or amqps:// URL"),
                   node.source().begin};
}

Fault read_rabbitmq_key(std::string_view key, const toml::node& node, void* record) {
  auto& rabbitmq = *static_cast<RabbitMQConfig*>(record);
  if (key == "url") return read_text(node, rabbitmq.url);
  if (key == "urls") {
    std::vector<std::string> urls;
    if (auto fault = read_list(node, urls, "broker URLs", read_broker_url)) return fault;
    rabbitmq.url = fmt::format("{}", fmt::join(urls, ", "));
    return std::nullopt;
  }
  if (key == "alerts_exchange") return read_text(node, rabbitmq.alerts_exchange);
  if (key == "prefetch_count") return read_unsigned(node, rabbitmq.prefetch_count, "u16");
  if (key == "consumer_id") {
    if (auto fault = read_text(node, rabbitmq.consumer_id)) return fault;
    if (!valid_consumer_id(rabbitmq.consumer_id)) {
      return TomlFault{fmt::format("invalid value: {}, expected a consumer id of 1 to {} letters, digits, `-` or `_`",
                                   describe(node), kMaxConsumerIdBytes),
                       node.source().begin};
    }
    return std::nullopt;
  }
  if (key == "binding_check_seconds") {
    if (auto fault = read_unsigned(node, rabbitmq.binding_check_seconds, "u32")) return fault;
    if (rabbitmq.binding_check_seconds < kMinBindingCheckSeconds ||
        rabbitmq.binding_check_seconds > kMaxBindingCheckSeconds) {
      return TomlFault{fmt::format("invalid value: integer `{}`, expected a binding check period of {} to {} seconds",
                                   rabbitmq.binding_check_seconds, kMinBindingCheckSeconds,
                                   kMaxBindingCheckSeconds),
                       node.source().begin};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Fault read_display_key(std::string_view key, const toml::node& node, void* record) {
  auto& display = *static_cast<DisplayConfig*>(record);
  if (key == "max_alerts") return read_unsigned(node, display.max_alerts, "usize");
  if (key == "min_tier") return read_text(node, display.min_tier);
  if (key == "audio_alerts") return read_bool(node, display.audio_alerts);
  if (key == "update_interval_ms") {
    if (auto fault = read_unsigned(node, display.update_interval_ms, "u64")) return fault;
    // The redraw timer needs a period of at least one millisecond.
    if (display.update_interval_ms == 0) {
      return TomlFault{"invalid value: integer `0`, expected a redraw period of at least 1 millisecond",
                       node.source().begin};
    }
    return std::nullopt;
  }
  if (key == "display_lines") {
    return read_at_most(node, display.display_lines, "usize", kMaxDisplayLines, "display lines");
  }
  if (key == "display_mode") return read_display_mode(node, display.display_mode);
  if (key == "always_on_top") return read_bool(node, display.always_on_top);
  if (key == "show_connection") return read_bool(node, display.show_connection);
  if (key == "pause_key") return read_bool(node, display.pause_key);
  if (key == "collapse_seconds") {
    return read_at_most(node, display.collapse_seconds, "u64", kMaxCollapseSeconds, "seconds");
  }
  if (key == "fit_columns") return read_bool(node, display.fit_columns);
  if (key == "theme") return read_theme(node, display.theme);
  return std::nullopt;
}

Fault read_filter_key(std::string_view key, const toml::node& node, void* record) {
  auto& filter = *static_cast<FilterConfig*>(record);
  if (key == "symbols") return read_list(node, filter.symbols, "symbols", read_filter_symbol);
  if (key == "kinds") return read_list(node, filter.kinds, "alert kinds", read_filter_kind);
  return std::nullopt;
}

Fault read_journal_key(std::string_view key, const toml::node& node, void* record) {
  auto& journal = *static_cast<JournalConfig*>(record);
  if (key == "path") {
    if (auto fault = read_optional_text(node, journal.path)) return fault;
    if (journal.path->empty()) {
      return TomlFault{"invalid value: string \"\", expected a journal file path", node.source().begin};
    }
  }
  return std::nullopt;
}

// The TOML parser reports a key given twice as "cannot redefine existing ...
// 'key'"; it is reported here as a duplicate key of the table it stands in.
std::optional<TomlFault> duplicate_key_fault(std::string_view text, const toml::parse_error& error) {
  std::string_view description = error.description();
  constexpr std::string_view kMarker = "cannot redefine existing ";
  auto at = description.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = description.find('\'', at);
  auto close = description.rfind('\'');
  if (open == std::string_view::npos || close <= open) return std::nullopt;
  std::string key(description.substr(open + 1, close - open - 1));

  // Find the line of the fault and the last table header above it.
  std::size_t line_no = error.source().begin.line;
  std::string table;
  std::string_view fault_line;
  std::size_t current = 1;
  std::size_t pos = 0;
  while (pos <= text.size() && current <= line_no) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t first = line.find_first_not_of(" \t");
    std::string_view trimmed = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    if (current == line_no) {
      fault_line = line;
    } else if (trimmed.starts_with('[')) {
      std::string_view inner = trimmed.substr(trimmed.starts_with("[[") ? 2 : 1);
      inner = inner.substr(0, inner.find(']'));
      auto a = inner.find_first_not_of(" \t");
      auto b = inner.find_last_not_of(" \t");
      table = a == std::string_view::npos ? std::string() : std::string(inner.substr(a, b - a + 1));
    }
    pos = end + 1;
    ++current;
  }
  std::size_t first = fault_line.find_first_not_of(" \t");
  auto column = static_cast<toml::source_index>(first == std::string_view::npos ? 1 : first + 1);
  if (fault_line.substr(first == std::string_view::npos ? 0 : first).starts_with('[')) {
    return TomlFault{fmt::format("duplicate key `{}` in document root", key),
                     {static_cast<toml::source_index>(line_no), column}};
  }
  std::string where = table.empty() ? std::string("document root") : fmt::format("table `{}`", table);
  return TomlFault{fmt::format("duplicate key `{}` in {}", key, where),
                   {static_cast<toml::source_index>(line_no), column}};
}

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// not_regular is the reason a path that is not a regular file is refused. A directory gets
// the system's own text, as reading it would.
std::string not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return system_error_text(EISDIR);
  std::string_view kind = S_ISFIFO(mode)   ? "a named pipe"
                          : S_ISCHR(mode)  ? "a character device"
                          : S_ISBLK(mode)  ? "a block device"
                          : S_ISSOCK(mode) ? "a socket"
                                           : "of an unknown kind";
  return fmt::format("not a regular file: {}", kind);
}

std::string too_large(std::uint64_t size) {
  return fmt::format("file too large: {} bytes, at most {}", size, kMaxConfigFileBytes);
}

// read_whole_file reads every byte of the regular file at path, or returns the reason it
// cannot. Anything but a regular file is refused before it is read: a named pipe would block
// the start for ever, a device such as /dev/zero would never end. The path is looked at before
// it is opened (so that opening has no effect on a device), opened without blocking, and
// looked at again through the open descriptor in case it was replaced in between.
// one_broker_key refuses a [rabbitmq] table that names the broker twice, with `url` and with
// `urls`, at the later of the two.
Fault one_broker_key(const toml::node& node) {
  const toml::table* table = node.as_table();
  const toml::node* url = table ? table->get("url") : nullptr;
  const toml::node* urls = table ? table->get("urls") : nullptr;
  if (url == nullptr || urls == nullptr) return std::nullopt;
  const auto& a = url->source().begin;
  const auto& b = urls->source().begin;
  const bool url_later = a.line != b.line ? a.line > b.line : a.column > b.column;
  return TomlFault{"both `url` and `urls` are set; set only one of them",
                   (url_later ? url : urls)->source().begin};
}

boost::system::result<std::string, std::string> read_whole_file(const std::string& path) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return {in_place_error, system_error_text(errno)};
  if (!S_ISREG(before.st_mode)) return {in_place_error, not_regular(before.st_mode)};
  if (static_cast<std::uint64_t>(before.st_size) > kMaxConfigFileBytes) {
    return {in_place_error, too_large(static_cast<std::uint64_t>(before.st_size))};
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {in_place_error, system_error_text(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return {in_place_error, system_error_text(errno)};
  if (!S_ISREG(opened.st_mode)) return {in_place_error, not_regular(opened.st_mode)};

  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {in_place_error, system_error_text(errno)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (text.size() > kMaxConfigFileBytes) return {in_place_error, too_large(text.size())};
  }
  return {boost::system::in_place_value, std::move(text)};
}

// toml++ 3.3 decides whether a code point is non-ASCII whitespace with a generated table
// whose lookup for U+00A1 to U+0499, U+2C5E to U+3057 (but U+3000) and U+FB26 to U+FEFE
// reaches __builtin_unreachable: undefined behaviour, which an optimised build may turn into
// anything. The reader asks
// that question of every code point outside strings and comments, and inside a multi-line
// basic string of the code point after a backslash and of the first one after a
// line-ending backslash. hazardous_code_point_fault walks the text as the reader would
// (strings, escapes, comments) and names the first such code point in such a place, so
// that the text is refused before the reader sees it. TOML allows no non-ASCII character
// outside strings and comments, so only text the reader would refuse anyway is refused
// there; the one valid form refused is such a code point opening the continued line of a
// line-ending backslash, which can be written as a \u escape instead.
// whitespace_lookup_is_undefined follows that lookup step by step: the code points it answers
// at once, then the blocks of 0x3FA code points whose bit in its mask says "none here", then
// the two blocks it looks into; every other block falls off its switch.
bool whitespace_lookup_is_undefined(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  const std::uint64_t block = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if (((std::uint64_t{1} << block) & 0x7FFFFFFFFFFFF75Eull) != 0) return false;
  return block != 0x05 && block != 0x07;
}

// decode_code_point reads the UTF-8 sequence at the front of text: its code point and
// length, or the single byte as it is when the sequence is not well formed (the reader
// refuses such text at that point, so nothing after it matters).
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length <= 1 || length > text.size()) return {lead, 1};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {lead, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

// toml++ 3.3 reads the name of a table header ("[" or "[[", then blanks) on the assumption
// that it begins with a bare-key character or a quote, and goes on past that assumption
// (undefined behaviour; a debug build of the library aborts) when it does not, as in "[/",
// "[[=" or a "[" at the end of a line. A "." inside the name is checked by the library.
// table_name_fault looks at the header whose "[" is at text[at] (column `where`): the place
// and the character where the name should begin, or nothing when the library reads it
// soundly (a name, "]", the end, a blank before a second "[", or a code point the whitespace
// check below names there first).
bool begins_bare_key(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-';
}

Fault table_name_fault(std::string_view text, std::size_t at, toml::source_position where) {
  const auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  std::size_t i = at + 1;
  const std::size_t after_blanks = skip_blanks(i);
  if (after_blanks == i && i < text.size() && text[i] == '[') {
    i = skip_blanks(i + 1);
  } else {
    i = after_blanks;
  }
  if (i >= text.size()) return std::nullopt;
  const auto [c, length] = decode_code_point(text.substr(i));
  if (c == U']' || c == U'"' || c == U'\'' || begins_bare_key(c) || whitespace_lookup_is_undefined(c)) {
    return std::nullopt;
  }
  // Everything between the "[" and this character is ASCII on one line.
  where.column += static_cast<toml::source_index>(i - at);
  const bool printable = c > U' ' && c < 0x7F;
  return TomlFault{printable ? fmt::format("expected bare key starting character or string delimiter, saw '{}'",
                                           text.substr(i, length))
                             : fmt::format("expected bare key starting character or string delimiter, saw U+{:04X}",
                                           static_cast<std::uint32_t>(c)),
                   where};
}

Fault hazardous_code_point_fault(std::string_view text) {
  enum class Place { Outside, Comment, Basic, MultiBasic, Literal, MultiLiteral };
  Place place = Place::Outside;
  // A "[" is a table header when it is the first character of a line outside strings,
  // comments and the brackets and braces of a value (the reader takes only blanks, line
  // ends and comments between one statement and the next).
  int depth = 0;
  bool line_start = true;
  toml::source_position where{1, 1};
  std::size_t at = 0;
  const auto peek = [&](std::size_t ahead = 0) -> char32_t {
    std::size_t i = at;
    for (std::size_t n = 0; n < ahead && i < text.size(); ++n) i += decode_code_point(text.substr(i)).second;
    return i < text.size() ? decode_code_point(text.substr(i)).first : U'\0';
  };
  const auto advance = [&] {
    const auto [c, length] = decode_code_point(text.substr(at));
    at += length;
    if (c == U'\n') {
      ++where.line;
      where.column = 1;
    } else {
      ++where.column;
    }
  };
  // fault names the code point at hand in a template with {0} for the character itself
  // and {1} for its number.
  const auto fault = [&](fmt::format_string<std::string_view, std::uint32_t> what) {
    const auto [c, length] = decode_code_point(text.substr(at));
    return TomlFault{fmt::format(what, text.substr(at, length), static_cast<std::uint32_t>(c)), where};
  };
  // A run of delimiters inside a multi-line string: up to five are read at once, and
  // three or more end the string (the ones beyond three belong to its text).
  const auto close_multi_line = [&](char32_t delimiter) {
    int run = 0;
    while (run < 5 && at < text.size() && peek() == delimiter) {
      advance();
      ++run;
    }
    if (run >= 3) place = Place::Outside;
  };

  while (at < text.size()) {
    const char32_t c = peek();
    switch (place) {
      case Place::Outside:
        if (whitespace_lookup_is_undefined(c)) return fault("unexpected character '{0}' (U+{1:04X}) outside a string or comment");
        if (c == U'[' && line_start && depth <= 0) {
          if (auto header = table_name_fault(text, at, where)) return header;
        }
        if (c == U'\n') {
          line_start = line_start || depth <= 0;
        } else if (c != U' ' && c != U'\t' && c != U'\r' && c != U'#') {
          line_start = false;
        }
        if (c == U'[' || c == U'{') ++depth;
        if (c == U']' || c == U'}') --depth;
        if (c == U'#') {
          place = Place::Comment;
        } else if (c == U'"' || c == U'\'') {
          const bool multi_line = peek(1) == c && peek(2) == c;
          if (multi_line) {
            advance();
            advance();
          }
          place = c == U'"' ? (multi_line ? Place::MultiBasic : Place::Basic)
                            : (multi_line ? Place::MultiLiteral : Place::Literal);
        }
        advance();
        break;
      case Place::Comment:
        if (c == U'\n') {
          place = Place::Outside;
          line_start = line_start || depth <= 0;
        }
        advance();
        break;
      case Place::Basic:
      case Place::Literal:
        if (c == U'\\' && place == Place::Basic) {
          advance();
          if (at >= text.size()) break;
        } else if (c == U'\n' || c == (place == Place::Basic ? U'"' : U'\'')) {
          place = Place::Outside;
        }
        advance();
        break;
      case Place::MultiLiteral:
        if (c == U'\'') {
          close_multi_line(U'\'');
        } else {
          advance();
        }
        break;
      case Place::MultiBasic:
        if (c == U'"') {
          close_multi_line(U'"');
          break;
        }
        if (c != U'\\') {
          advance();
          break;
        }
        advance();
        if (whitespace_lookup_is_undefined(peek())) return fault("unknown escape sequence '\\{0}' (U+{1:04X})");
        if (peek() != U' ' && peek() != U'\t' && peek() != U'\r' && peek() != U'\n') {
          if (at < text.size()) advance();  // the escaped code point
          break;
        }
        // A line-ending backslash: the blanks and line ends after it are skipped, and the
        // first code point after them is looked at as possible whitespace too.
        while (at < text.size() && (peek() == U' ' || peek() == U'\t' || peek() == U'\r' || peek() == U'\n')) {
          advance();
        }
        if (whitespace_lookup_is_undefined(peek())) {
          return fault("'{0}' (U+{1:04X}) cannot begin the line after a line-ending backslash; write it as \\u{1:04X}");
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Config> Config::from_toml(std::string_view text) {
  if (auto hazard = hazardous_code_point_fault(text)) return {in_place_error, render_fault(*hazard)};
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    if (auto duplicate = duplicate_key_fault(text, error)) {
      return {in_place_error, render_fault(*duplicate)};
    }
    std::string description(error.description());
    return {in_place_error, render_fault({description, error.source().begin})};
  }
  const toml::table& root = parsed.table();

  Config config;
  bool have_agent = false;
  bool have_display = false;
  for (const auto& [key, node] : in_file_order(root)) {
    Fault fault;
    if (key == "agent") {
      have_agent = true;
      fault = read_table(*node, "AgentConfig", read_agent_key, &config.agent);
    } else if (key == "connection") {
      fault = read_table(*node, "ConnectionConfig", read_connection_key, &config.connection);
    } else if (key == "rabbitmq") {
      fault = read_table(*node, "RabbitMQConfig", read_rabbitmq_key, &config.rabbitmq);
      if (!fault) fault = one_broker_key(*node);
    } else if (key == "display") {
      have_display = true;
      fault = read_table(*node, "DisplayConfig", read_display_key, &config.display);
    } else if (key == "journal") {
      fault = read_table(*node, "JournalConfig", read_journal_key, &config.journal);
    } else if (key == "filter") {
      fault = read_table(*node, "FilterConfig", read_filter_key, &config.filter);
    }
    if (fault) return {in_place_error, render_fault(*fault)};
  }
  if (!have_agent) return {in_place_error, render_fault({"missing field `agent`"})};
  if (!have_display) return {in_place_error, render_fault({"missing field `display`"})};
  return config;
}

Result<Config> Config::from_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return Error::wrap(fmt::format("Failed to read config: {}", path), Error(text.error()));
  if (!detail::is_valid_utf8(*text)) {
    return Error::wrap(fmt::format("Failed to read config: {}", path),
                       Error("stream did not contain valid UTF-8"));
  }
  auto config = from_toml(*text);
  if (!config) return Error::wrap(fmt::format("Failed to parse config: {}", path), config.error());
  return std::move(*config);
}

QualityTier Config::min_quality_tier() const {
  const std::string& tier = display.min_tier;
  if (tier.size() == 1) {
    if (tier[0] == 'A' || tier[0] == 'a') return QualityTier::A;
    if (tier[0] == 'B' || tier[0] == 'b') return QualityTier::B;
  }
  return QualityTier::C;
}

}  // namespace tallyglass
