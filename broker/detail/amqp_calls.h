// amqp_calls.h: the small helpers that turn rabbitmq-c's values into this layer's: byte views,
// argument tables, and the error texts of the broker's refusals and of the library's failures.
// Included only by the files that call the library (detail/amqp_calls.cpp,
// detail/delivery_routing.cpp).
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/amqp_connection.h"

namespace tallyglass::broker::detail {

inline std::string_view view(amqp_bytes_t bytes) {
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

inline amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// broker_error renders a channel.close or connection.close of the broker: its reply text
// (which starts with the code name, "NOT_FOUND - ..."), the code and the refused method.
Error broker_error(std::uint16_t code, amqp_bytes_t text, std::uint16_t class_id,
                   std::uint16_t method_id);

// library_error renders a failure of the library: "<context>: <the library's text>".
Error library_error(int status, std::string_view context);

// TableBuilder holds an amqp_table_t that points into the caller's FieldTable.
class TableBuilder {
 public:
  explicit TableBuilder(const FieldTable& fields);
  const amqp_table_t& table() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

}  // namespace tallyglass::broker::detail
