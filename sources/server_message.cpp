/*
 * Decodes one JSON envelope into the matching ServerMessage alternative. The object form and the
 * array form each collect the type and the optional payload as unread values, then hand both to
 * read_payload, which picks the reader for that type. The type is always read before the payload,
 * because it decides what the payload must look like. Errors are raised on the JSON value or key
 * they concern, and the first one ends the decoding.
 */
#include "sources/server_message.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace tallyglass {
namespace {

// The enumerators must keep the order of kTypeNames, since read_type casts an index into that
// array straight to this type. A new type needs an entry in both, in the expected text below and
// in the switch of read_payload.
enum class MessageType : std::size_t { Alert, NewsContext, Status, Ping };

constexpr std::array<std::string_view, 4> kTypeNames{"Alert", "NewsContext", "Status", "Ping"};
constexpr std::string_view kExpectedType = "one of `Alert`, `NewsContext`, `Status`, `Ping`";
constexpr std::string_view kExpectedMessage = "a ServerMessage object or [type, data] array";

constexpr std::array<JsonField<StatusReport>, 1> kStatusFields{{
    json_field<&StatusReport::connected>("connected"),
}};

JsonResult<MessageType> read_type(JsonValue value) {
  // Checked first so that a type of the wrong kind, such as a number, is reported as a wrong kind
  // and not as an unknown name.
  if (value.kind() != JsonKind::String) return value.invalid_type("a message type name");
  auto rank = read_enum_spelling(value, kTypeNames, kExpectedType);
  if (!rank) return std::move(rank).error();
  return static_cast<MessageType>(*rank);
}

// Reads the payload of a message of `type`; `data` is absent when the message has none.
// `missing_at` reports a missing payload.
JsonResult<ServerMessage> read_payload(MessageType type, std::optional<JsonValue> data,
                                       JsonValue missing_at) {
  // Ping is settled before the missing payload check because it is the one type that may come
  // without data; an explicit null is accepted too.
  if (type == MessageType::Ping) {
    if (data && !data->is_null()) return data->invalid_type("unit");
    return ServerMessage{PingRequest{}};
  }
  if (!data) return missing_at.error("missing field `data`");
  switch (type) {
    case MessageType::Alert: {
      // The kind is checked here so that an array or a scalar is refused before the row reader
      // sees it.
      if (data->kind() != JsonKind::Object) return data->invalid_type("struct AlertRowWrapper");
      auto row = read_alert_row(*data);
      if (!row) return std::move(row).error();
      return ServerMessage{std::in_place_type<AlertRow>, std::move(*row)};
    }
    case MessageType::NewsContext: {
      NewsContext news;
      if (auto r = read_json(*data, news); !r) return std::move(r).error();
      return ServerMessage{std::in_place_type<NewsContext>, std::move(news)};
    }
    case MessageType::Status: {
      if (data->kind() != JsonKind::Object) return data->invalid_type("struct StatusData");
      StatusReport status;
      if (auto r = read_object_fields(*data, kStatusFields, status, nullptr); !r) {
        return std::move(r).error();
      }
      return ServerMessage{status};
    }
    // Ping has already returned above; the case keeps the switch complete over the enum.
    case MessageType::Ping: break;
  }
  return missing_at.error("unreachable message type");
}

JsonResult<ServerMessage> read_object_form(JsonValue object) {
  // Both values are held until the loop ends, since data may come before type and cannot be
  // interpreted without it.
  std::optional<JsonValue> type_value;
  std::optional<JsonValue> data;
  auto members = object.members();
  for (;;) {
    auto next = members.next();
    if (!next) return std::move(next).error();
    if (!*next) break;
    const JsonMember& member = **next;
    if (member.key == "type") {
      // A repeated key is refused at its second appearance, even when both values are equal.
      if (type_value) return member.key_error("duplicate field `type`");
      type_value = member.value;
    } else if (member.key == "data") {
      if (data) return member.key_error("duplicate field `data`");
      data = member.value;
    } else if (auto r = member.value.check_complete(); !r) {
      return std::move(r).error();
    }
  }
  if (!type_value) return object.error("missing field `type`");
  auto type = read_type(*type_value);
  if (!type) return std::move(type).error();
  return read_payload(*type, data, object);
}

JsonResult<ServerMessage> read_array_form(JsonValue array) {
  auto elements = array.elements();
  std::array<std::optional<JsonValue>, 2> items;
  std::size_t count = 0;
  for (;;) {
    auto next = elements.next();
    if (!next) return std::move(next).error();
    if (!*next) break;
    // Only the first two elements are kept, while the count goes on so that the error can give the
    // real length.
    if (count < items.size()) items[count] = **next;
    ++count;
  }
  if (count == 0) return array.error("invalid length 0, expected tuple of 2 elements");
  // The type is read before the length is judged, so ["Foo"] is reported for its unknown type and
  // ["Alert"] for its length of 1.
  auto type = read_type(*items[0]);
  if (!type) return std::move(type).error();
  if (count > 2 || (count == 1 && *type != MessageType::Ping)) {
    return array.error(fmt::format("invalid length {}, expected tuple of 2 elements", count));
  }
  // For ["Ping"] the second item is still empty, which read_payload takes as an absent payload.
  return read_payload(*type, items[1], array);
}

}  // namespace

JsonResult<ServerMessage> read_server_message(JsonValue value) {
  if (value.kind() == JsonKind::Object) return read_object_form(value);
  if (value.kind() == JsonKind::Array) return read_array_form(value);
  return value.invalid_type(kExpectedMessage);
}

JsonResult<ServerMessage> decode_server_message(std::string_view text) {
  // The document is a local that lives until the read is done; the result is a ServerMessage, not
  // a JsonValue.
  JsonDocument document = JsonDocument::parse(text);
  return read_document(document, read_server_message);
}

}  // namespace tallyglass
