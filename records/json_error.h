// json_error.h: the error of a failed JSON read, with the line and column of the fault, and
// JsonResult, a value or that error.
//
//   tallyglass::JsonResult<int> r = tallyglass::JsonError("invalid length 2", {1, 6});
//   if (!r) std::puts(r.error().what().c_str());   // "invalid length 2 at line 1 column 6"
//
// The readers keep this error, whose texts and positions are fixed, to themselves; where a
// failed read leaves them (the sources), it becomes the program's Error with to_error().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tallyglass {

class Error;

// JsonPosition is a 1-based line and the column of a fault: the number of bytes of that line up
// to and including the byte where the fault was found.
struct JsonPosition {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// JsonError is a failed read: its message and the position of the fault.
class JsonError {
 public:
  JsonError(std::string message, JsonPosition position);

  // message is the text without the position, e.g. "missing field `symbol`".
  const std::string& message() const noexcept { return message_; }
  JsonPosition position() const noexcept { return position_; }
  // what is the full text: the message followed by " at line {} column {}".
  std::string what() const;

  // to_error is the program's Error of this failure: its message is the full text, what().
  Error to_error() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  JsonPosition position_;
};

// JsonResult<T> holds a T or the JsonError of a failed read.
template <class T>
class [[nodiscard]] JsonResult {
 public:
  JsonResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  JsonResult(JsonError error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  JsonError& error() & { return std::get<1>(data_); }
  const JsonError& error() const& { return std::get<1>(data_); }
  JsonError&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, JsonError> data_;
};

// JsonResult<void> is success or a JsonError. It is one pointer wide, so that the readers'
// common case, success, is cheap to return and test.
template <>
class [[nodiscard]] JsonResult<void> {
 public:
  JsonResult() = default;
  JsonResult(JsonError error) : error_(std::make_unique<JsonError>(std::move(error))) {}
  JsonResult(const JsonResult& other)
      : error_(other.error_ ? std::make_unique<JsonError>(*other.error_) : nullptr) {}
  JsonResult(JsonResult&&) noexcept = default;
  JsonResult& operator=(const JsonResult& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<JsonError>(*other.error_) : nullptr;
    return *this;
  }
  JsonResult& operator=(JsonResult&&) noexcept = default;

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  JsonError& error() & { return *error_; }
  const JsonError& error() const& { return *error_; }
  JsonError&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<JsonError> error_;
};

using JsonStatus = JsonResult<void>;

}  // namespace tallyglass
