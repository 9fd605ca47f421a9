// amqp_calls.cpp: the rabbitmq-c calls of the I/O thread (IoSide's requests), each turning the
// library's reply into a Result: connect and log in, channels, declarations, consumers, publish,
// acks, and the closes on the way out.
#include "broker/detail/amqp_calls.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <cctype>
#include <type_traits>
#include <utility>
#include <variant>

#include "broker/detail/io_side.h"
#include "trust/openssl_trust.h"

namespace tallyglass::broker::detail {
namespace {

// The longest the broker's answer is waited for on the way out: the cancel of a dropped
// consumer, the close of a dropped channel, the close of the connection. A broker that has not
// answered by then is taken for dead (the library closes the socket), so that no broker can hold
// up the end of the program that lets go of its connection.
constexpr suseconds_t kLettingGoWaitUs = 250'000;

// call_limit is kBrokerCallLimit as the library takes it.
timeval call_limit() {
  return timeval{static_cast<time_t>(kBrokerCallLimit.count()), 0};
}

// no_answer is the error of a wait for the broker that reached kBrokerCallLimit.
Error no_answer(std::string_view what) {
  return Error(fmt::format("{}: no answer from the broker within {} seconds", what,
                           kBrokerCallLimit.count()));
}

// method_text turns a method number into "queue.bind".
std::string method_text(std::uint16_t class_id, std::uint16_t method_id) {
  if (class_id == 0) return {};
  // The class goes in the upper 16 bits: class 50 and method 20 give 0x00320014, which the library
  // names AMQP_QUEUE_BIND_METHOD.
  std::string name =
      amqp_method_name((static_cast<amqp_method_number_t>(class_id) << 16) | method_id);
  if (name.starts_with("AMQP_")) name.erase(0, 5);
  if (name.ends_with("_METHOD")) name.erase(name.size() - 7);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto underscore = name.find('_'); underscore != std::string::npos) name[underscore] = '.';
  return name;
}

}  // namespace

// Code 404 for a queue.bind with the text "no queue 'x'" gives "NOT_FOUND - no queue 'x' (reply
// 404 to queue.bind)"; a text that already starts with the code name is not given it twice.
Error broker_error(std::uint16_t code, amqp_bytes_t text, std::uint16_t class_id,
                   std::uint16_t method_id) {
  std::string code_name = amqp_constant_name(code);
  if (code_name.starts_with("AMQP_")) code_name.erase(0, 5);
  std::string reply(view(text));
  if (!reply.starts_with(code_name)) reply = fmt::format("{} - {}", code_name, reply);
  std::string method = method_text(class_id, method_id);
  if (method.empty()) return Error(fmt::format("{} (reply {})", reply, code));
  return Error(fmt::format("{} (reply {} to {})", reply, code, method));
}

Error library_error(int status, std::string_view context) {
  return Error(fmt::format("{}: {}", context, amqp_error_string2(status)));
}

// TableBuilder holds an amqp_table_t that points into the caller's FieldTable.
TableBuilder::TableBuilder(const FieldTable& fields) {
  entries_.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    amqp_table_entry_t entry{};
    // Keys and strings are not copied: the entry points into fields, so the loop binds by
    // reference, and the caller's table must stay alive and unchanged until the library call
    // returns.
    entry.key = bytes_of(key);
    // The kind tells the library which union member to read, so the two are set together. Whatever
    // is not a bool or one of the two integers goes out as a string.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            entry.value.value.boolean = v ? 1 : 0;
          } else if constexpr (std::is_same_v<V, std::int32_t>) {
            entry.value.kind = AMQP_FIELD_KIND_I32;
            entry.value.value.i32 = v;
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = v;
          } else {
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = bytes_of(v);
          }
        },
        value);
    entries_.push_back(entry);
  }
  table_.num_entries = static_cast<int>(entries_.size());
  // Taken after the loop, because push_back may move the entries. The pointer refers to this
  // object's own vector, so a builder is to be used where it was made, not copied.
  table_.entries = entries_.empty() ? nullptr : entries_.data();
}

// Destroying the state closes and frees the socket too, but sends the broker no connection.close;
// close_by_client does that while the state still exists.
void ConnectionStateDeleter::operator()(amqp_connection_state_t_* state) const noexcept {
  amqp_destroy_connection(state);
}

int IoSide::socket_fd() const { return amqp_get_sockfd(conn_.get()); }

// Bytes the library has already read no longer make the socket readable, so waiting on the
// descriptor alone would miss them. They can sit in two places: as decoded frames in its queue, or
// as raw bytes in its buffer.
bool IoSide::has_buffered() const {
  return amqp_frames_enqueued(conn_.get()) != 0 || amqp_data_in_buffer(conn_.get()) != 0;
}

template <class Request>
void IoSide::briefly(Request request) {
  timeval limit{0, kLettingGoWaitUs};
  amqp_set_rpc_timeout(conn_.get(), &limit);
  request();
  if (!letting_go_ && conn_) {
    const timeval normal = call_limit();
    amqp_set_rpc_timeout(conn_.get(), &normal);
  }
}

void IoSide::letting_go() {
  letting_go_ = true;
  if (finished_ || !conn_) return;
  timeval limit{0, kLettingGoWaitUs};
  amqp_set_rpc_timeout(conn_.get(), &limit);
}

Result<void> IoSide::connect() {
  conn_.reset(amqp_new_connection());
  if (!conn_) return Error("cannot create a connection (out of memory)");
  // No wait for the broker lasts longer than kBrokerCallLimit: the TCP (and TLS) connect
  // unless the URL sets its own, the login, and every method answered later (the library
  // closes the socket when the limit is reached, which ends the connection).
  const timeval limit = call_limit();
  amqp_set_handshake_timeout(conn_.get(), &limit);
  amqp_set_rpc_timeout(conn_.get(), &limit);
  const std::string where = fmt::format("{}:{}", url_.host, url_.port);
  // The socket belongs to the library's connection, which frees it.
  amqp_socket_t* socket =
      url_.tls ? amqp_ssl_socket_new(conn_.get()) : amqp_tcp_socket_new(conn_.get());
  if (!socket) return Error("cannot create a socket");
  if (url_.tls) {
    // The library's own name check knows DNS names only; the check is set on the context
    // instead, for a name or an IP address alike.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (auto loaded = trust::load_openssl_trust(ctx); !loaded) {
      return Error(
          fmt::format("cannot load the trusted certificates: {}", loaded.error().full_text()));
    }
    if (auto expected = trust::expect_openssl_peer(ctx, url_.host); !expected) {
      return Error(fmt::format("cannot check the name '{}'", url_.host));
    }
  }
  timeval timeout = limit;
  if (url_.connection_timeout) {
    auto ms = url_.connection_timeout->count();
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  int status = amqp_socket_open_noblock(socket, url_.host.c_str(), url_.port, &timeout);
  if (status != AMQP_STATUS_OK) {
    return Error(fmt::format("cannot connect to {}: {}", where, amqp_error_string2(status)));
  }
  if (socket_opened_) socket_opened_(amqp_get_sockfd(conn_.get()));

  // Advertise consumer cancel notification, so that a deleted queue ends its consumer.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table.num_entries = 1;
  property.value.value.table.entries = &capability;
  amqp_table_t properties{1, &property};

  // Without a heartbeat in the URL the broker's proposal is taken: the library settles on the
  // smaller of the two intervals, and the largest value defers to any proposal.
  int heartbeat = url_.heartbeat_seconds.value_or(65535);
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn_.get(), url_.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat, &properties,
      AMQP_SASL_METHOD_PLAIN, url_.user.c_str(), url_.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error error;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      error = broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
               reply.library_error == AMQP_STATUS_TIMEOUT) {
      error = Error(fmt::format("no answer from the broker within {} seconds",
                                kBrokerCallLimit.count()));
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      error = Error(amqp_error_string2(reply.library_error));
    } else {
      error = Error("unexpected reply from the broker");
    }
    return Error(fmt::format("cannot log in to {} as '{}': {}", where, url_.user, error.message()));
  }
  int channel_max = amqp_get_channel_max(conn_.get());
  channel_max_ =
      channel_max <= 0 || channel_max > 65535 ? 65535 : static_cast<std::uint16_t>(channel_max);
  heartbeat_.store(amqp_get_heartbeat(conn_.get()));
  connected_.store(true);
  return {};
}

std::optional<std::uint16_t> IoSide::allocate_channel_number() {
  // Numbers are taken round the range rather than lowest first, so a number is not reused
  // while frames of its previous channel may still be in the library's queue.
  for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
    // Number 0 belongs to the connection and is never given out. With a limit of 3, last_channel_
    // at 2 and channel 3 in use, the first try gives 3 and the second wraps to 1. Nothing is
    // reserved here: open_channel enters the number once the broker has agreed.
    last_channel_ =
        last_channel_ >= channel_max_ ? 1 : static_cast<std::uint16_t>(last_channel_ + 1);
    if (!channels_.contains(last_channel_)) return last_channel_;
  }
  return std::nullopt;
}

// Numbers come round again, so the id alone is not enough: an old handle whose number now belongs
// to a newer channel must not reach that channel's entry. The pointer is good only until the entry
// is erased, which rpc_failure and die may do.
IoSide::ChannelIo* IoSide::find(const std::shared_ptr<ChannelShared>& channel) {
  if (!channel) return nullptr;
  auto it = channels_.find(channel->id);
  if (it == channels_.end() || it->second.shared != channel) return nullptr;
  return &it->second;
}

Error IoSide::closed_channel_error(const std::shared_ptr<ChannelShared>& channel) const {
  if (finished_) return Error(fmt::format("the connection is closed: {}", final_error_.message()));
  std::string reason = channel ? channel->reason() : std::string("no channel");
  return Error(fmt::format("the channel is closed: {}", reason));
}

Result<std::shared_ptr<ChannelShared>> IoSide::open_channel() {
  if (finished_) return closed_channel_error(nullptr);
  auto number = allocate_channel_number();
  if (!number) return Error(fmt::format("no free channel number (limit {})", channel_max_));
  if (!amqp_channel_open(conn_.get(), *number)) return rpc_failure(*number, "channel.open");
  auto shared = std::make_shared<ChannelShared>(*number);
  channels_[*number].shared = shared;
  return shared;
}

Result<void> IoSide::close_channel(const std::shared_ptr<ChannelShared>& channel) {
  ChannelIo* io = find(channel);
  if (!io || !channel->open.load()) return {};
  amqp_rpc_reply_t reply = amqp_channel_close(conn_.get(), channel->id, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return rpc_failure(channel->id, "channel.close");
  Error reason = Error("closed by the client");
  // The same cleanup serves a close from this side: it marks the handle closed, ends the
  // consumers' queues and frees the number. It comes after the broker's confirmation, because
  // until then the number is still in use.
  channel_closed_by_broker(channel->id, reason);
  return {};
}

void IoSide::close_dropped_channel(const std::shared_ptr<ChannelShared>& channel) {
  briefly([&] { (void)close_channel(channel); });
}

Error IoSide::rpc_failure(std::uint16_t channel, std::string_view method) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_.get());
  switch (reply.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        Error error =
            broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(conn_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed_by_broker(channel, error);
        if (status != AMQP_STATUS_OK) die(library_error(status, "cannot answer channel.close"));
        return error;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        Error error =
            broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        error = Error(fmt::format("connection closed by the broker: {}", error.message()));
        die(error);
        return error;
      }
      {
        Error error = Error(fmt::format("unexpected method {} in answer to {}",
                                        amqp_method_name(reply.reply.id), method));
        die(error);
        return error;
      }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // The library's state is not to be trusted after a failure inside a method. A method
      // left unanswered for kBrokerCallLimit ends the connection the same way: the library
      // has closed the socket.
      Error error = reply.library_error == AMQP_STATUS_TIMEOUT
                        ? no_answer(fmt::format("{} failed", method))
                        : library_error(reply.library_error, fmt::format("{} failed", method));
      die(error);
      return error;
    }
    default: {
      Error error = Error(fmt::format("{} failed without a reply", method));
      die(error);
      return error;
    }
  }
}

// Publishes, acks and nacks get no direct answer from the broker, only the status of the send. A
// failed send may have stopped in the middle of a frame, after which the stream cannot be
// continued, so the connection ends for all its channels.
Error IoSide::send_failure(int status, std::string_view method) {
  Error error = library_error(status, fmt::format("cannot send {}", method));
  die(error);
  return error;
}

void IoSide::channel_closed_by_broker(std::uint16_t channel, const Error& error) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  // Holders of the handle outlive the entry and get the reason from it later, through
  // closed_channel_error. The queues are finished before the erase, which drops this side's hold
  // on the routes.
  it->second.shared->mark_closed(error.message());
  for (auto& [tag, route] : it->second.consumers) route->queue->finish(error);
  channels_.erase(it);
}

Result<void> IoSide::exchange_declare(const std::shared_ptr<ChannelShared>& channel,
                                      const std::string& exchange, const std::string& type,
                                      const ExchangeDeclareOptions& options,
                                      const FieldTable& arguments) {
  // The other declaring calls follow the same pattern: refuse a closed channel before the library
  // is touched, keep the argument table alive through the call, and take a missing answer to
  // rpc_failure. A refusal by the broker closes the channel, so the next call on that handle stops
  // here.
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  if (!amqp_exchange_declare(conn_.get(), channel->id, bytes_of(exchange), bytes_of(type),
                             options.passive, options.durable, options.auto_delete,
                             options.internal, table.table())) {
    return rpc_failure(channel->id, "exchange.declare");
  }
  return {};
}

Result<QueueDeclareOk> IoSide::queue_declare(const std::shared_ptr<ChannelShared>& channel,
                                             const std::string& queue,
                                             const QueueDeclareOptions& options,
                                             const FieldTable& arguments) {
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_.get(), channel->id, bytes_of(queue), options.passive,
                         options.durable, options.exclusive, options.auto_delete, table.table());
  if (!ok) return rpc_failure(channel->id, "queue.declare");
  // ok lies in the library's memory, so the name is copied out. The caller needs it when the
  // broker has chosen the queue's name itself.
  return QueueDeclareOk{std::string(view(ok->queue)), ok->message_count, ok->consumer_count};
}

Result<void> IoSide::queue_bind(const std::shared_ptr<ChannelShared>& channel,
                                const std::string& queue, const std::string& exchange,
                                const std::string& routing_key, const FieldTable& arguments) {
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  if (!amqp_queue_bind(conn_.get(), channel->id, bytes_of(queue), bytes_of(exchange),
                       bytes_of(routing_key), table.table())) {
    return rpc_failure(channel->id, "queue.bind");
  }
  return {};
}

Result<std::uint32_t> IoSide::queue_delete(const std::shared_ptr<ChannelShared>& channel,
                                           const std::string& queue,
                                           const QueueDeleteOptions& options) {
  if (!find(channel)) return closed_channel_error(channel);
  amqp_queue_delete_ok_t* ok = amqp_queue_delete(conn_.get(), channel->id, bytes_of(queue),
                                                 options.if_unused, options.if_empty);
  if (!ok) return rpc_failure(channel->id, "queue.delete");
  return ok->message_count;
}

Result<void> IoSide::basic_qos(const std::shared_ptr<ChannelShared>& channel,
                               std::uint16_t prefetch_count, bool global) {
  if (!find(channel)) return closed_channel_error(channel);
  if (!amqp_basic_qos(conn_.get(), channel->id, 0, prefetch_count, global)) {
    return rpc_failure(channel->id, "basic.qos");
  }
  return {};
}

Result<std::string> IoSide::basic_consume(const std::shared_ptr<ChannelShared>& channel,
                                          const std::string& queue, const std::string& tag,
                                          const ConsumeOptions& options,
                                          const FieldTable& arguments,
                                          std::shared_ptr<ConsumerRoute> route) {
  ChannelIo* io = find(channel);
  if (!io) return closed_channel_error(channel);
  TableBuilder table(arguments);
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(conn_.get(), channel->id, bytes_of(queue), bytes_of(tag), options.no_local,
                         options.no_ack, options.exclusive, table.table());
  // io must not be used after rpc_failure, which may have erased the entry it points to.
  if (!ok) return rpc_failure(channel->id, "basic.consume");
  // Registered in the same turn: deliveries may already wait in the library's queue.
  std::string actual(view(ok->consumer_tag));
  // Keyed by the tag from the answer, not the one asked for, as the broker may have chosen the tag
  // itself.
  io->consumers[actual] = std::move(route);
  return Result<std::string>(boost::system::in_place_value, std::move(actual));
}

void IoSide::basic_cancel(const std::shared_ptr<ChannelShared>& channel, const std::string& tag) {
  ChannelIo* io = find(channel);
  if (!io) return;
  auto it = io->consumers.find(tag);
  if (it == io->consumers.end()) return;
  // The copy keeps the route alive past the erase. The queue ends without an error (nullopt)
  // before the broker is asked, so the outcome of the cancel can neither delay nor change what its
  // reader sees.
  auto route = it->second;
  io->consumers.erase(it);
  route->queue->finish(std::nullopt);
  briefly([&] {
    if (!amqp_basic_cancel(conn_.get(), channel->id, bytes_of(tag))) {
      // The Error is dropped, but the call is needed for its effect: it closes the channel or the
      // connection that the failed cancel has cost.
      rpc_failure(channel->id, "basic.cancel");
    }
  });
}

Result<void> IoSide::basic_publish(const std::shared_ptr<ChannelShared>& channel,
                                   const std::string& exchange, const std::string& routing_key,
                                   const std::string& body, const PublishProperties& properties) {
  if (!find(channel)) return closed_channel_error(channel);
  amqp_basic_properties_t props{};
  if (!properties.content_type.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = bytes_of(properties.content_type);
  }
  if (properties.delivery_mode != 0) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = properties.delivery_mode;
  }
  // The two zeros switch off mandatory and immediate, so a message that no queue receives is
  // dropped without notice. An OK status means only that the frames were sent: an unknown exchange
  // shows up later as a channel.close.
  int status = amqp_basic_publish(conn_.get(), channel->id, bytes_of(exchange),
                                  bytes_of(routing_key), 0, 0, &props, bytes_of(body));
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.publish");
  return {};
}

Result<void> IoSide::basic_ack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                               bool multiple) {
  if (!find(channel)) return closed_channel_error(channel);
  // With multiple, tag 7 settles every unacknowledged delivery on this channel up to 7. Tags count
  // per channel, so the ack must go out on the channel that brought the message; a wrong tag is
  // answered later with a channel.close.
  int status = amqp_basic_ack(conn_.get(), channel->id, tag, multiple);
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.ack");
  return {};
}

Result<void> IoSide::basic_nack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                                bool multiple, bool requeue) {
  if (!find(channel)) return closed_channel_error(channel);
  int status = amqp_basic_nack(conn_.get(), channel->id, tag, multiple, requeue);
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.nack");
  return {};
}

void IoSide::close_by_client() {
  if (finished_) return;
  if (connected_.load()) {
    // The limit must be in place before the close, which waits for the broker's answer. The reply
    // is not looked at, because die follows in any case.
    letting_go();
    amqp_connection_close(conn_.get(), AMQP_REPLY_SUCCESS);
  }
  die(Error("closed by the client"));
}

void IoSide::fail(std::string_view what) noexcept {
  try {
    die(Error(fmt::format("connection failed: {}", what)));
  } catch (...) {
    // Not even the message could be made: the connection is marked dead all the same, and the
    // thread's loop ends it.
    finished_ = true;
    connected_.store(false);
  }
}

void IoSide::die(Error reason) {
  // The first reason wins: a further failure or a close_by_client after the end changes nothing.
  // finished_ is set before the queues are told, so a nested call would return here.
  if (finished_) return;
  finished_ = true;
  connected_.store(false);
  final_error_ = std::move(reason);
  // final_error_ keeps the bare reason, since closed_channel_error adds this same prefix itself.
  Error channel_error(fmt::format("the connection is closed: {}", final_error_.message()));
  for (auto& [number, channel] : channels_) {
    channel.shared->mark_closed(channel_error.message());
    for (auto& [tag, route] : channel.consumers) route->queue->finish(channel_error);
  }
  // With the map empty, find returns null for every handle, so later requests are turned away
  // before they reach the library.
  channels_.clear();
  rung_.clear();
}

}  // namespace tallyglass::broker::detail
