/*
 * Checks wrapping, Result and the throwing value() with two small parsers, where parse_two wraps
 * whatever parse_digit reports, so the message tells which step failed and the cause tells why.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyglass {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
  return c - '0';
}

// Returning at the first bad digit also keeps the reads in bounds: "" fails on its terminator as
// the tens, so text[1] is never read, while "4" fails on its terminator as the units. Characters
// after the second are ignored.
Result<int> parse_two(const char* text) {
  auto first = parse_digit(text[0]);
  if (!first) return Error::wrap("Failed to read the tens", first.error());
  auto second = parse_digit(text[1]);
  if (!second) return Error::wrap("Failed to read the units", second.error());
  return *first * 10 + *second;
}

TEST(Error, WrapPutsTheInnerChainUnderTheContext) {
  Error inner = Error::wrap("Failed to open socket", Error("Connection refused (os error 111)"));
  Error outer = Error::wrap("Failed to create RabbitMQ pool", inner);
  EXPECT_EQ(outer.message(), "Failed to create RabbitMQ pool");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"Failed to open socket",
                                                      "Connection refused (os error 111)"}));
  EXPECT_EQ(outer.full_text(),
            "Failed to create RabbitMQ pool: Failed to open socket: Connection refused (os error 111)");
  EXPECT_EQ(Error("alone").full_text(), "alone");
  EXPECT_TRUE(Error("alone").causes().empty());
}

TEST(Error, ResultCarriesAValueOrTheWrappedError) {
  struct Case {
    const char* text;
    int value;
    const char* message;
    const char* cause;
  };
  // Members a row leaves out are zero-initialized, so a null message marks the row that expects a
  // value.
  const Case cases[] = {
      {.text = "42", .value = 42},
      {.text = "x2", .message = "Failed to read the tens", .cause = "not a digit: x"},
      {.text = "4y", .message = "Failed to read the units", .cause = "not a digit: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_two(c.text);
    if (c.message == nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which needs a
      // value.
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(result.error().causes(), std::vector<std::string>{c.cause});
    }
  }
}

TEST(Error, ValueOfAnErrorThrowsItsFullText) {
  Result<int> failed = Error::wrap("outer", Error("inner"));
  try {
    (void)failed.value();
    // Reached only if value() returns without throwing.
    FAIL() << "value() of an error returned";
  } catch (const ErrorException& e) {
    EXPECT_STREQ(e.what(), "outer: inner");
    // Equality compares the message and the causes, so the exception must carry the whole chain,
    // not just the joined text.
    EXPECT_EQ(e.error(), failed.error());
  }
  Result<void> ok;
  EXPECT_TRUE(ok);
  Result<void> not_ok = Error("no");
  EXPECT_EQ(not_ok.error().message(), "no");
}

}  // namespace
}  // namespace tallyglass
