// error.h: Error, the one error value of every layer, and Result<T>, what a fallible operation
// returns.
//
// An Error is a message that names the failed step, over a chain of causes (outermost first).
// Callers add context by wrapping, never by re-wording: the inner error becomes the first cause.
//
//   tallyglass::Result<Config> load(const std::string& path) {
//     auto text = read_file(path);                      // Result<std::string>
//     if (!text) return tallyglass::Error::wrap(fmt::format("Failed to read config: {}", path),
//                                               text.error());
//     ...
//   }
//   auto config = load("x.toml");
//   if (!config) {
//     config.error().message();   // "Failed to read config: x.toml"
//     config.error().causes();    // {"No such file or directory (os error 2)"}
//     config.error().full_text(); // "Failed to read config: x.toml: No such file ..."
//   }
//
// Result<void> is success or an Error. Layers whose error texts are fixed elsewhere keep their
// own error type and convert into Error where their values leave the layer.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tallyglass {

// Error is a failure: its message and the chain of messages of its causes, outermost first.
class Error {
 public:
  // An Error "unknown error"; exists for the containers that need a default value.
  Error() : message_("unknown error") {}

  // An Error with a message and no cause.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // wrap puts `context` over `inner`: the result's message is `context`, its causes are the
  // inner message followed by the inner causes.
  static Error wrap(std::string context, Error inner);

  // message is the outermost message.
  const std::string& message() const { return message_; }

  // causes are the messages below the outermost one, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // full_text joins the message and every cause with ": ", for one log line.
  std::string full_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Result<T> is a value or an Error; boost::system::result, so `if (!r)`, `*r`, `r.error()`
// and `r.value()` (which throws ErrorException on an error) all work. Note that `r.error()`
// returns a copy: keep the Error, not a reference into it.
template <class T>
using Result = boost::system::result<T, Error>;

// ErrorException carries an Error through code that throws; what() is its full text.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)), text_(error_.full_text()) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error error_;
  std::string text_;
};

// Called by Result<T>::value() on an error (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const Error& error,
                                             const boost::source_location& location);

}  // namespace tallyglass
