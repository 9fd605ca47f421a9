/*
 * Fixes the contract of decode_server_message with two tables of literal texts and one separate
 * test. Accepted texts are decoded and boiled down by describe to a short string, so one string
 * comparison checks both the alternative chosen and a field from its payload. Rejected texts are
 * compared with the full error text, line and column included, so changing the wording or the
 * point where an error is noticed breaks a case. The last test covers syntax errors inside a
 * member the decoder has no use for.
 */
#include "sources/server_message.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyglass {
namespace {

// The row ends with a "type" key of its own. When "data" comes before the envelope's "type", a
// decoder that took the first "type" it met, at whatever depth, would choose the wrong message.
constexpr std::string_view kRowData =
    R"({"timestamp":"2024-05-01T13:45:07Z","symbol":"NVXA","alert_type":"squeeze",)"
    R"("alert_type_code":"S","alert_type_display":"Squeeze","price":3.42,"move_amount":0.12,)"
    R"("move_percent":3.6,"volume":1250000,"volume_display":"1.2M","volume_ratio":4.2,)"
    R"("tier":"B","tier_display":"B","details":"apex 4b, 0.8% spread","recommendation":"PASS",)"
    R"("confidence_score":0.3,"reasoning":[],"type":"not a row field"})";

constexpr std::string_view kNewsData =
    R"({"symbol":"QLTR","timestamp":"2024-05-01T13:40:00Z","has_breaking_news":false,)"
    R"("articles":[],"lookback_minutes":30,"keywords":[],"news_sentiment":null})";

// Members are written in the order given, so swapping the arguments gives the data-first form of
// the same message.
std::string envelope(std::string_view first, std::string_view second) {
  return "{" + std::string(first) + "," + std::string(second) + "}";
}

// What a decoded message is, as a short text.
std::string describe(const ServerMessage& message) {
  // get_if gives null unless that alternative is held, so the checks fall through in turn. An
  // alternative added to ServerMessage without a check here would be described as "Ping".
  if (auto* row = std::get_if<AlertRow>(&message)) return "Alert " + row->symbol;
  if (auto* news = std::get_if<NewsContext>(&message)) return "NewsContext " + news->symbol;
  if (auto* status = std::get_if<StatusReport>(&message)) {
    return status->connected ? "Status true" : "Status false";
  }
  return "Ping";
}

TEST(ServerMessageTest, DecodesEveryFormAndOrder) {
  const std::string row_data(kRowData);
  const std::string news_data(kNewsData);
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Alert, NewsContext and Status each come type-first, data-first or as a [type, data] array.
  // Ping carries nothing, so its data may be null or left out, even in the array form, where
  // ["Ping"] passes but ["Status"] is an error in the next test. Unknown members and outer
  // whitespace are accepted too.
  const Case cases[] = {
      {envelope(R"("type":"Alert")", R"("data":)" + row_data), "Alert NVXA"},
      {envelope(R"("data":)" + row_data, R"("type":"Alert")"), "Alert NVXA"},
      {R"(["Alert",)" + row_data + "]", "Alert NVXA"},
      {envelope(R"("type":"NewsContext")", R"("data":)" + news_data), "NewsContext QLTR"},
      {envelope(R"("data":)" + news_data, R"("type":"NewsContext")"), "NewsContext QLTR"},
      {R"({"type":"Status","data":{"connected":true,"feeds":["a"]}})", "Status true"},
      {R"({"data":{"connected":false},"type":"Status"})", "Status false"},
      {R"(["Status",{"connected":false}])", "Status false"},
      {R"({"type":"Ping"})", "Ping"},
      {R"({"data":null,"type":"Ping"})", "Ping"},
      {R"({"type":"Ping","data":null,"id":7,"extra":{"deep":[1,{"x":null}]}})", "Ping"},
      {R"(["Ping",null])", "Ping"},
      {R"(["Ping"])", "Ping"},
      {" \n\t{\"type\":\"Ping\"}\n ", "Ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = decode_server_message(c.text);
    // Stops the test at the first text that fails to decode, since the next line dereferences the
    // result.
    ASSERT_TRUE(message.has_value()) << message.error().what();
    EXPECT_EQ(describe(*message), c.decoded);
  }
}

TEST(ServerMessageTest, RejectsMalformedEnvelopesWithPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mostly name the last character read. In {"type":7} the 7 is character
  // 9, hence column 9; a missing member is noticed at the closing brace, so {"data":{}} gives
  // column 11. A list or map of the wrong kind is reported before its bracket is consumed: in
  // {"type":"Ping","data":{}} the inner brace is character 23 and the error says 22.
  const Case cases[] = {
      {"not json at all", "expected ident at line 1 column 2"},
      {R"({"type":"Status","data":{"connected":true})",
       "EOF while parsing an object at line 1 column 42"},
      {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"data":{}})", "missing field `type` at line 1 column 11"},
      {R"({"type":"Heartbeat","data":{}})",
       "unknown variant `Heartbeat`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` "
       "at line 1 column 19"},
      {R"({"type":"alert","data":{}})",
       "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` "
       "at line 1 column 15"},
      {R"({"type":7})", "invalid type: integer `7`, expected a message type name at line 1 column 9"},
      {R"({"type":"Status","type":"Status","data":{"connected":true}})",
       "duplicate field `type` at line 1 column 23"},
      {R"({"type":"Ping","data":null,"data":null})", "duplicate field `data` at line 1 column 33"},
      {R"({"type":"Alert"})", "missing field `data` at line 1 column 16"},
      {R"({"type":"Alert","data":null})",
       "invalid type: null, expected struct AlertRowWrapper at line 1 column 27"},
      {R"({"type":"Alert","data":{"symbol":"NVXA"}})",
       "missing field `timestamp` at line 1 column 40"},
      {R"({"type":"Status","data":[true]})",
       "invalid type: sequence, expected struct StatusData at line 1 column 24"},
      {R"({"type":"Status","data":{}})", "missing field `connected` at line 1 column 26"},
      {R"({"type":"Status","data":{"connected":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 42"},
      {R"({"type":"Ping","data":{}})", "invalid type: map, expected unit at line 1 column 22"},
      {R"([])", "invalid length 0, expected tuple of 2 elements at line 1 column 2"},
      {R"(["Status"])", "invalid length 1, expected tuple of 2 elements at line 1 column 10"},
      {R"(["Status",{"connected":true},1])",
       "invalid length 3, expected tuple of 2 elements at line 1 column 31"},
      {R"(42)",
       "invalid type: integer `42`, expected a ServerMessage object or [type, data] array at "
       "line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = decode_server_message(c.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().what(), c.error);
  }
}

// A syntax error inside a member that is skipped still fails the message.
TEST(ServerMessageTest, SkippedMembersMustBeComplete) {
  // The text stops inside the array under "extra", after a complete and valid type. Only part of
  // the message is compared, so the exact wording after it stays free.
  auto message = decode_server_message(R"({"type":"Ping","extra":[1,2)");
  ASSERT_FALSE(message.has_value());
  EXPECT_NE(message.error().message().find("EOF while parsing"), std::string::npos)
      << message.error().what();
}

}  // namespace
}  // namespace tallyglass
