#include "broker/amqp_connection.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/message_limit.h"
#include "broker/amqp_url.h"
#include "trust/openssl_trust.h"

namespace asio = boost::asio;

namespace tallyglass::broker {

void throw_exception_from_error(const AmqpError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

namespace detail {
namespace {

constexpr int kIdlePollMs = 1000;     // the longest the I/O thread sleeps: keeps heartbeats
// The longest the broker's answer is waited for on the way out: the cancel of a dropped
// consumer, the close of a dropped channel, the close of the connection. A broker that has not
// answered by then is taken for dead (the library closes the socket), so that no broker can hold
// up the end of the program that lets go of its connection.
constexpr suseconds_t kLettingGoWaitUs = 250'000;
constexpr int kFramesPerDrain = 256;  // frames taken per turn before requests are served
constexpr std::uint16_t kDefaultChannelMax = 2047;
// How long a connection asked to stop lets its I/O thread end by itself (the close handshake
// with a live broker takes about a millisecond) before it shuts the socket down under a call
// that is blocked.
constexpr std::chrono::milliseconds kStopGrace{100};

AmqpError make_error(std::string message, std::uint16_t code = 0) {
  return AmqpError{std::move(message), code};
}

std::string_view view(amqp_bytes_t bytes) {
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

amqp_bytes_t bytes_of(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// method_text turns a method number into "queue.bind".
std::string method_text(std::uint16_t class_id, std::uint16_t method_id) {
  if (class_id == 0) return {};
  std::string name =
      amqp_method_name((static_cast<amqp_method_number_t>(class_id) << 16) | method_id);
  if (name.starts_with("AMQP_")) name.erase(0, 5);
  if (name.ends_with("_METHOD")) name.erase(name.size() - 7);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto underscore = name.find('_'); underscore != std::string::npos) name[underscore] = '.';
  return name;
}

// broker_error renders a channel.close or connection.close of the broker: its reply text
// (which starts with the code name, "NOT_FOUND - ..."), the code and the refused method.
AmqpError broker_error(std::uint16_t code, amqp_bytes_t text, std::uint16_t class_id,
                       std::uint16_t method_id) {
  std::string code_name = amqp_constant_name(code);
  if (code_name.starts_with("AMQP_")) code_name.erase(0, 5);
  std::string reply(view(text));
  if (!reply.starts_with(code_name)) reply = fmt::format("{} - {}", code_name, reply);
  std::string method = method_text(class_id, method_id);
  if (method.empty()) return make_error(fmt::format("{} (reply {})", reply, code), code);
  return make_error(fmt::format("{} (reply {} to {})", reply, code, method), code);
}

AmqpError library_error(int status, std::string_view context) {
  return make_error(fmt::format("{}: {}", context, amqp_error_string2(status)));
}

// Doorbell: a wake-up without data, thread-safe, cancellable.
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

// DeliveryQueue carries one consumer's items from the I/O thread to the reader. Values never
// travel through the bell, so a cancelled wait loses nothing; after a cancelled wait the bell is
// reset, since Boost 1.81 leaves a channel whose waiting receive was cancelled unable to buffer.
struct DeliveryQueue {
  explicit DeliveryQueue(const asio::any_io_executor& executor) : bell(executor, 1) {}

  // push queues a delivery; the caller rings once after a run of pushes.
  void push(Delivery delivery) {
    std::lock_guard lock(mutex);
    if (!ended) items.emplace_back(std::move(delivery));
  }
  // finish ends the stream, after an error item when there is an error.
  void finish(std::optional<AmqpError> error) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      if (error) items.emplace_back(boost::system::in_place_error, std::move(*error));
      ended = true;
    }
    ring();
  }
  void ring() { bell.try_send(boost::system::error_code{}); }

  std::mutex mutex;
  std::deque<AmqpResult<Delivery>> items;
  bool ended = false;
  Doorbell bell;
};

// ChannelShared is what a channel handle and the I/O thread both see of a channel.
struct ChannelShared {
  explicit ChannelShared(std::uint16_t channel_id) : id(channel_id) {}

  void mark_closed(const std::string& reason) {
    std::lock_guard lock(mutex);
    if (!open.load()) return;
    close_reason = reason;
    open.store(false);
  }
  std::string reason() const {
    std::lock_guard lock(mutex);
    return close_reason;
  }

  const std::uint16_t id;
  std::atomic<bool> open{true};
  mutable std::mutex mutex;
  std::string close_reason;
};

// ConsumerRoute is where the I/O thread puts one consumer's deliveries: its queue, or its
// handler when it has one.
struct ConsumerRoute {
  std::shared_ptr<DeliveryQueue> queue;  // the stream: deliveries without a handler, and the end
  bool handled = false;  // deliveries go to the handler (or nowhere once it is let go of)
  DeliveryHandler handler;  // emptied when it stops or fails
  DeliveryBatchEnd batch_end;  // emptied after the handler's last run
  bool held = false;        // the handler waits for start_handling
  std::deque<Delivery> waiting;          // deliveries that came while held
  int in_run = 0;  // deliveries given to the handler since the last batch end
};

// Task is a request for the I/O thread.
struct Task {
  virtual ~Task() = default;
  // run executes the request on the I/O thread.
  virtual void run(IoSide& io) = 0;
  // abort completes the request with an error when the connection ended before it ran.
  virtual void abort(const AmqpError& error) = 0;
};

// CallTask runs fn on the I/O thread and posts its result to the handler's executor, holding
// outstanding work on that executor until then.
template <class R, class Fn, class Handler>
class CallTask final : public Task {
 public:
  CallTask(Fn fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // run completes with the request's result or, when the request threw (which ends the
  // connection), with the connection's error: its caller never waits in vain.
  void run(IoSide& io) override;
  void abort(const AmqpError& error) override { complete(R(boost::system::in_place_error, error)); }

 private:
  void complete(R result) {
    auto work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Fn fn_;
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// SendTask runs fn on the I/O thread with nobody waiting for it.
template <class Fn>
class SendTask final : public Task {
 public:
  explicit SendTask(Fn fn) : fn_(std::move(fn)) {}
  void run(IoSide& io) override { fn_(io); }
  void abort(const AmqpError&) override {}

 private:
  Fn fn_;
};

// IoSide is the part of a connection that only the I/O thread touches: the library's
// connection, the open channels and the consumers' routes.
class IoSide {
 public:
  // socket_opened is called on the I/O thread with the socket's descriptor once it is open.
  IoSide(const AmqpUrl& url, std::atomic<bool>& connected, std::atomic<int>& heartbeat,
         std::function<void(int)> socket_opened)
      : url_(url), connected_(connected), heartbeat_(heartbeat),
        socket_opened_(std::move(socket_opened)) {}
  ~IoSide() {
    if (conn_) amqp_destroy_connection(conn_);
  }
  IoSide(const IoSide&) = delete;
  IoSide& operator=(const IoSide&) = delete;

  bool finished() const { return finished_; }
  // guarded runs `work`; an exception escaping it ends the connection ("connection failed:
  // ..."), since the library's state is not to be trusted after a step broke off half-way, and
  // nothing may end the I/O thread. False when `work` threw.
  template <class Work>
  bool guarded(Work&& work) noexcept;
  bool connected() const { return connected_.load() && !finished_; }
  const AmqpError& final_error() const { return final_error_; }
  int socket_fd() const { return amqp_get_sockfd(conn_); }
  bool has_buffered() const {
    return amqp_frames_enqueued(conn_) != 0 || amqp_data_in_buffer(conn_) != 0;
  }

  AmqpResult<void> connect();
  AmqpResult<std::shared_ptr<ChannelShared>> open_channel();
  AmqpResult<void> close_channel(const std::shared_ptr<ChannelShared>& channel);
  // close_dropped_channel closes a channel whose last handle went, waiting for the answer no
  // longer than kLettingGoWaitUs.
  void close_dropped_channel(const std::shared_ptr<ChannelShared>& channel);
  AmqpResult<void> exchange_declare(const std::shared_ptr<ChannelShared>& channel,
                                    const std::string& exchange, const std::string& type,
                                    const ExchangeDeclareOptions& options,
                                    const FieldTable& arguments);
  AmqpResult<QueueDeclareOk> queue_declare(const std::shared_ptr<ChannelShared>& channel,
                                           const std::string& queue,
                                           const QueueDeclareOptions& options,
                                           const FieldTable& arguments);
  AmqpResult<void> queue_bind(const std::shared_ptr<ChannelShared>& channel,
                              const std::string& queue, const std::string& exchange,
                              const std::string& routing_key, const FieldTable& arguments);
  AmqpResult<std::uint32_t> queue_delete(const std::shared_ptr<ChannelShared>& channel,
                                         const std::string& queue,
                                         const QueueDeleteOptions& options);
  AmqpResult<void> basic_qos(const std::shared_ptr<ChannelShared>& channel,
                             std::uint16_t prefetch_count, bool global);
  AmqpResult<std::string> basic_consume(const std::shared_ptr<ChannelShared>& channel,
                                        const std::string& queue, const std::string& tag,
                                        const ConsumeOptions& options, const FieldTable& arguments,
                                        std::shared_ptr<ConsumerRoute> route);
  // start_handling lets the consumer's handler take its deliveries, the held ones first.
  void start_handling(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  void basic_cancel(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  // request_batch_end calls the consumer's batch end once more, when it still has one.
  void request_batch_end(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  AmqpResult<void> basic_publish(const std::shared_ptr<ChannelShared>& channel,
                                 const std::string& exchange, const std::string& routing_key,
                                 const std::string& body, const PublishProperties& properties);
  AmqpResult<void> basic_ack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                             bool multiple);
  AmqpResult<void> basic_nack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                              bool multiple, bool requeue);

  // drain_frames takes the frames already received, up to a batch, without waiting.
  void drain_frames();
  // close_by_client closes the connection at the owner's request.
  void close_by_client();
  // letting_go makes every wait for the broker from here on last kLettingGoWaitUs at most: the
  // owner is letting the connection go.
  void letting_go();
  // die marks the connection dead and ends every channel and consumer with the reason.
  void die(AmqpError reason);
  // fail ends the connection after an exception on the I/O thread.
  void fail(std::string_view what) noexcept;

 private:
  struct PendingContent {
    Delivery delivery;
    std::uint64_t received = 0;  // body bytes received, kept or dropped
    bool have_header = false;
  };
  struct ChannelIo {
    std::shared_ptr<ChannelShared> shared;
    std::map<std::string, std::shared_ptr<ConsumerRoute>> consumers;
    std::optional<PendingContent> pending;
  };

  ChannelIo* find(const std::shared_ptr<ChannelShared>& channel);
  AmqpError closed_channel_error(const std::shared_ptr<ChannelShared>& channel) const;
  // rpc_failure turns the reply of a failed synchronous method into an error, answering a
  // channel.close or connection.close of the broker and updating the states.
  AmqpError rpc_failure(std::uint16_t channel, std::string_view method);
  // send_failure handles a failed send of a method without reply.
  AmqpError send_failure(int status, std::string_view method);
  void channel_closed_by_broker(std::uint16_t channel, const AmqpError& error);
  // take_frames takes up to kFramesPerDrain frames and handles them.
  void take_frames();
  void handle_frame(const amqp_frame_t& frame);
  void handle_method(std::uint16_t channel, const amqp_method_t& method);
  void complete_delivery(ChannelIo& channel);
  // handle_delivery hands one delivery to the route's handler; false when the handler is done
  // with (it stopped or failed) or the connection ended under it.
  bool handle_delivery(const std::shared_ptr<ConsumerRoute>& route,
                       const std::shared_ptr<ChannelShared>& channel, const Delivery& delivery);
  // end_runs calls the batch end of every route whose handler was given deliveries since the
  // last call.
  void end_runs();
  // run_batch_end calls a route's batch end once, holding its writes back from the second one,
  // and lets go of it when the handler is gone.
  void run_batch_end(const std::shared_ptr<ConsumerRoute>& route,
                     const std::shared_ptr<ChannelShared>& channel);
  // fail_handler ends a route's stream after its handler or batch end threw.
  static void fail_handler(ConsumerRoute& route, const std::string& what);
  // cork holds back (true) or lets go (false) what is written to the socket.
  void cork(bool on);

 public:
  // before_batch_write is called before each ack or nack a batch end writes: from the second
  // one on, the socket holds them back until the batch end returns.
  void before_batch_write();

 private:
  std::optional<std::uint16_t> allocate_channel_number();
  // briefly runs `request` (one request whose answer is waited for) with the wait bounded by
  // kLettingGoWaitUs; afterwards waits are unbounded again, unless the owner is letting go.
  template <class Request>
  void briefly(Request request);

  AmqpUrl url_;
  std::atomic<bool>& connected_;
  std::atomic<int>& heartbeat_;
  std::function<void(int)> socket_opened_;
  amqp_connection_state_t conn_ = nullptr;
  bool finished_ = false;
  AmqpError final_error_;
  std::map<std::uint16_t, ChannelIo> channels_;
  std::uint16_t channel_max_ = kDefaultChannelMax;
  std::uint16_t last_channel_ = 0;
  std::vector<std::shared_ptr<DeliveryQueue>> rung_;  // queues given items in this drain
  bool in_batch_end_ = false;
  int batch_writes_ = 0;
  bool corked_ = false;
  // Routes whose handler was given deliveries in this drain, with their channels.
  std::vector<std::pair<std::shared_ptr<ConsumerRoute>, std::shared_ptr<ChannelShared>>> runs_;
  bool letting_go_ = false;
};

template <class Work>
bool IoSide::guarded(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  return false;
}

template <class R, class Fn, class Handler>
void CallTask<R, Fn, Handler>::run(IoSide& io) {
  std::optional<R> result;
  if (!io.guarded([&] { result.emplace(fn_(io)); })) {
    result.emplace(boost::system::in_place_error, io.final_error());
  }
  complete(std::move(*result));
}

template <class Request>
void IoSide::briefly(Request request) {
  timeval limit{0, kLettingGoWaitUs};
  amqp_set_rpc_timeout(conn_, &limit);
  request();
  if (!letting_go_ && conn_ != nullptr) amqp_set_rpc_timeout(conn_, nullptr);
}

void IoSide::letting_go() {
  letting_go_ = true;
  if (finished_ || conn_ == nullptr) return;
  timeval limit{0, kLettingGoWaitUs};
  amqp_set_rpc_timeout(conn_, &limit);
}

// TableBuilder holds an amqp_table_t that points into the caller's FieldTable.
class TableBuilder {
 public:
  explicit TableBuilder(const FieldTable& fields) {
    entries_.reserve(fields.size());
    for (const auto& [key, value] : fields) {
      amqp_table_entry_t entry{};
      entry.key = bytes_of(key);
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
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  const amqp_table_t& table() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

AmqpResult<void> IoSide::connect() {
  conn_ = amqp_new_connection();
  if (!conn_) return make_error("cannot create a connection (out of memory)");
  const std::string where = fmt::format("{}:{}", url_.host, url_.port);
  amqp_socket_t* socket = url_.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (!socket) return make_error("cannot create a socket");
  if (url_.tls) {
    // The library's own name check knows DNS names only; the check is set on the context
    // instead, for a name or an IP address alike.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (auto loaded = trust::load_openssl_trust(ctx); !loaded) {
      return make_error(
          fmt::format("cannot load the trusted certificates: {}", loaded.error().full_text()));
    }
    if (auto expected = trust::expect_openssl_peer(ctx, url_.host); !expected) {
      return make_error(fmt::format("cannot check the name '{}'", url_.host));
    }
  }
  timeval timeout{};
  timeval* timeout_ptr = nullptr;
  if (url_.connection_timeout) {
    auto ms = url_.connection_timeout->count();
    timeout.tv_sec = static_cast<time_t>(ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    timeout_ptr = &timeout;
  }
  int status = amqp_socket_open_noblock(socket, url_.host.c_str(), url_.port, timeout_ptr);
  if (status != AMQP_STATUS_OK) {
    return make_error(fmt::format("cannot connect to {}: {}", where, amqp_error_string2(status)));
  }
  if (socket_opened_) socket_opened_(amqp_get_sockfd(conn_));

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
      conn_, url_.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat, &properties,
      AMQP_SASL_METHOD_PLAIN, url_.user.c_str(), url_.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    AmqpError error;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      error = broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      error = make_error(amqp_error_string2(reply.library_error));
    } else {
      error = make_error("unexpected reply from the broker");
    }
    error.message = fmt::format("cannot log in to {} as '{}': {}", where, url_.user, error.message);
    return error;
  }
  int channel_max = amqp_get_channel_max(conn_);
  channel_max_ =
      channel_max <= 0 || channel_max > 65535 ? 65535 : static_cast<std::uint16_t>(channel_max);
  heartbeat_.store(amqp_get_heartbeat(conn_));
  connected_.store(true);
  return {};
}

std::optional<std::uint16_t> IoSide::allocate_channel_number() {
  // Numbers are taken round the range rather than lowest first, so a number is not reused
  // while frames of its previous channel may still be in the library's queue.
  for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
    last_channel_ =
        last_channel_ >= channel_max_ ? 1 : static_cast<std::uint16_t>(last_channel_ + 1);
    if (!channels_.contains(last_channel_)) return last_channel_;
  }
  return std::nullopt;
}

IoSide::ChannelIo* IoSide::find(const std::shared_ptr<ChannelShared>& channel) {
  if (!channel) return nullptr;
  auto it = channels_.find(channel->id);
  if (it == channels_.end() || it->second.shared != channel) return nullptr;
  return &it->second;
}

AmqpError IoSide::closed_channel_error(const std::shared_ptr<ChannelShared>& channel) const {
  if (finished_)
    return make_error(fmt::format("the connection is closed: {}", final_error_.message));
  std::string reason = channel ? channel->reason() : std::string("no channel");
  return make_error(fmt::format("the channel is closed: {}", reason));
}

AmqpResult<std::shared_ptr<ChannelShared>> IoSide::open_channel() {
  if (finished_) return closed_channel_error(nullptr);
  auto number = allocate_channel_number();
  if (!number) return make_error(fmt::format("no free channel number (limit {})", channel_max_));
  if (!amqp_channel_open(conn_, *number)) return rpc_failure(*number, "channel.open");
  auto shared = std::make_shared<ChannelShared>(*number);
  channels_[*number].shared = shared;
  return shared;
}

AmqpResult<void> IoSide::close_channel(const std::shared_ptr<ChannelShared>& channel) {
  ChannelIo* io = find(channel);
  if (!io || !channel->open.load()) return {};
  amqp_rpc_reply_t reply = amqp_channel_close(conn_, channel->id, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return rpc_failure(channel->id, "channel.close");
  AmqpError reason = make_error("closed by the client");
  channel_closed_by_broker(channel->id, reason);
  return {};
}

void IoSide::close_dropped_channel(const std::shared_ptr<ChannelShared>& channel) {
  briefly([&] { (void)close_channel(channel); });
}

AmqpError IoSide::rpc_failure(std::uint16_t channel, std::string_view method) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  switch (reply.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        AmqpError error =
            broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
        amqp_channel_close_ok_t ok{};
        int status = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed_by_broker(channel, error);
        if (status != AMQP_STATUS_OK) die(library_error(status, "cannot answer channel.close"));
        return error;
      }
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        AmqpError error =
            broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        error.message = fmt::format("connection closed by the broker: {}", error.message);
        die(error);
        return error;
      }
      {
        AmqpError error = make_error(fmt::format("unexpected method {} in answer to {}",
                                                 amqp_method_name(reply.reply.id), method));
        die(error);
        return error;
      }
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      // The library's state is not to be trusted after a failure inside a method.
      AmqpError error = library_error(reply.library_error, fmt::format("{} failed", method));
      die(error);
      return error;
    }
    default: {
      AmqpError error = make_error(fmt::format("{} failed without a reply", method));
      die(error);
      return error;
    }
  }
}

AmqpError IoSide::send_failure(int status, std::string_view method) {
  AmqpError error = library_error(status, fmt::format("cannot send {}", method));
  die(error);
  return error;
}

void IoSide::channel_closed_by_broker(std::uint16_t channel, const AmqpError& error) {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  it->second.shared->mark_closed(error.message);
  for (auto& [tag, route] : it->second.consumers) route->queue->finish(error);
  channels_.erase(it);
}

AmqpResult<void> IoSide::exchange_declare(const std::shared_ptr<ChannelShared>& channel,
                                          const std::string& exchange, const std::string& type,
                                          const ExchangeDeclareOptions& options,
                                          const FieldTable& arguments) {
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  if (!amqp_exchange_declare(conn_, channel->id, bytes_of(exchange), bytes_of(type),
                             options.passive, options.durable, options.auto_delete,
                             options.internal, table.table())) {
    return rpc_failure(channel->id, "exchange.declare");
  }
  return {};
}

AmqpResult<QueueDeclareOk> IoSide::queue_declare(const std::shared_ptr<ChannelShared>& channel,
                                                 const std::string& queue,
                                                 const QueueDeclareOptions& options,
                                                 const FieldTable& arguments) {
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_, channel->id, bytes_of(queue), options.passive, options.durable,
                         options.exclusive, options.auto_delete, table.table());
  if (!ok) return rpc_failure(channel->id, "queue.declare");
  return QueueDeclareOk{std::string(view(ok->queue)), ok->message_count, ok->consumer_count};
}

AmqpResult<void> IoSide::queue_bind(const std::shared_ptr<ChannelShared>& channel,
                                    const std::string& queue, const std::string& exchange,
                                    const std::string& routing_key, const FieldTable& arguments) {
  if (!find(channel)) return closed_channel_error(channel);
  TableBuilder table(arguments);
  if (!amqp_queue_bind(conn_, channel->id, bytes_of(queue), bytes_of(exchange),
                       bytes_of(routing_key), table.table())) {
    return rpc_failure(channel->id, "queue.bind");
  }
  return {};
}

AmqpResult<std::uint32_t> IoSide::queue_delete(const std::shared_ptr<ChannelShared>& channel,
                                               const std::string& queue,
                                               const QueueDeleteOptions& options) {
  if (!find(channel)) return closed_channel_error(channel);
  amqp_queue_delete_ok_t* ok =
      amqp_queue_delete(conn_, channel->id, bytes_of(queue), options.if_unused, options.if_empty);
  if (!ok) return rpc_failure(channel->id, "queue.delete");
  return ok->message_count;
}

AmqpResult<void> IoSide::basic_qos(const std::shared_ptr<ChannelShared>& channel,
                                   std::uint16_t prefetch_count, bool global) {
  if (!find(channel)) return closed_channel_error(channel);
  if (!amqp_basic_qos(conn_, channel->id, 0, prefetch_count, global)) {
    return rpc_failure(channel->id, "basic.qos");
  }
  return {};
}

AmqpResult<std::string> IoSide::basic_consume(const std::shared_ptr<ChannelShared>& channel,
                                              const std::string& queue, const std::string& tag,
                                              const ConsumeOptions& options,
                                              const FieldTable& arguments,
                                              std::shared_ptr<ConsumerRoute> route) {
  ChannelIo* io = find(channel);
  if (!io) return closed_channel_error(channel);
  TableBuilder table(arguments);
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(conn_, channel->id, bytes_of(queue), bytes_of(tag), options.no_local,
                         options.no_ack, options.exclusive, table.table());
  if (!ok) return rpc_failure(channel->id, "basic.consume");
  // Registered in the same turn: deliveries may already wait in the library's queue.
  std::string actual(view(ok->consumer_tag));
  io->consumers[actual] = std::move(route);
  return AmqpResult<std::string>(boost::system::in_place_value, std::move(actual));
}

void IoSide::start_handling(const std::shared_ptr<ChannelShared>& channel, const std::string& tag) {
  ChannelIo* io = find(channel);
  if (!io) return;
  auto it = io->consumers.find(tag);
  if (it == io->consumers.end()) return;
  // A copy: a handler that ends the connection (a failed ack) takes the channel's routes with it.
  std::shared_ptr<ConsumerRoute> route = it->second;
  if (!route->handled || !route->held) return;
  route->held = false;
  while (!route->waiting.empty() && route->handler) {
    Delivery delivery = std::move(route->waiting.front());
    route->waiting.pop_front();
    if (!handle_delivery(route, channel, delivery)) break;
  }
  route->waiting.clear();
  end_runs();
}

void IoSide::basic_cancel(const std::shared_ptr<ChannelShared>& channel, const std::string& tag) {
  ChannelIo* io = find(channel);
  if (!io) return;
  auto it = io->consumers.find(tag);
  if (it == io->consumers.end()) return;
  auto route = it->second;
  io->consumers.erase(it);
  route->queue->finish(std::nullopt);
  briefly([&] {
    if (!amqp_basic_cancel(conn_, channel->id, bytes_of(tag))) rpc_failure(channel->id, "basic.cancel");
  });
}

AmqpResult<void> IoSide::basic_publish(const std::shared_ptr<ChannelShared>& channel,
                                       const std::string& exchange, const std::string& routing_key,
                                       const std::string& body,
                                       const PublishProperties& properties) {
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
  int status = amqp_basic_publish(conn_, channel->id, bytes_of(exchange), bytes_of(routing_key), 0,
                                  0, &props, bytes_of(body));
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.publish");
  return {};
}

AmqpResult<void> IoSide::basic_ack(const std::shared_ptr<ChannelShared>& channel,
                                   std::uint64_t tag, bool multiple) {
  if (!find(channel)) return closed_channel_error(channel);
  int status = amqp_basic_ack(conn_, channel->id, tag, multiple);
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.ack");
  return {};
}

AmqpResult<void> IoSide::basic_nack(const std::shared_ptr<ChannelShared>& channel,
                                    std::uint64_t tag, bool multiple, bool requeue) {
  if (!find(channel)) return closed_channel_error(channel);
  int status = amqp_basic_nack(conn_, channel->id, tag, multiple, requeue);
  if (status != AMQP_STATUS_OK) return send_failure(status, "basic.nack");
  return {};
}

void IoSide::drain_frames() {
  guarded([this] { take_frames(); });
  // The runs handed over before a failure still get their batch ends (whose writes then fail).
  guarded([this] { end_runs(); });
  for (auto& queue : rung_) queue->ring();
  rung_.clear();
  if (!finished_) amqp_maybe_release_buffers(conn_);
}

void IoSide::take_frames() {
  for (int taken = 0; taken < kFramesPerDrain && !finished_; ++taken) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      die(library_error(status, "connection lost"));
      break;
    }
    handle_frame(frame);
    // Each frame is read into memory of its channel's pool, which the library reuses only once
    // it is released; a drain takes up to kFramesPerDrain frames of up to the frame size, so a
    // large body would otherwise hold that many frames' worth at once. Released here, as soon as
    // what the frame holds has been copied out; the library keeps a channel's memory while a
    // frame of that channel waits in its queue (read ahead during a call).
    if (!finished_) amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
  }
}

void IoSide::handle_frame(const amqp_frame_t& frame) {
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      handle_method(frame.channel, frame.payload.method);
      return;
    case AMQP_FRAME_HEADER: {
      auto it = channels_.find(frame.channel);
      if (it == channels_.end() || !it->second.pending || it->second.pending->have_header) return;
      PendingContent& pending = *it->second.pending;
      Delivery& delivery = pending.delivery;
      pending.have_header = true;
      delivery.body_size = frame.payload.properties.body_size;
      // A body over the limit is counted as it arrives and never kept.
      delivery.body_dropped = delivery.body_size > kMaxMessageBytes;
      auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
      if (props && (props->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG)) {
        delivery.content_type = std::string(view(props->content_type));
      }
      if (!delivery.body_dropped) delivery.body.reserve(static_cast<std::size_t>(delivery.body_size));
      if (delivery.body_size == 0) complete_delivery(it->second);
      return;
    }
    case AMQP_FRAME_BODY: {
      auto it = channels_.find(frame.channel);
      if (it == channels_.end() || !it->second.pending || !it->second.pending->have_header) return;
      PendingContent& pending = *it->second.pending;
      std::string_view fragment = view(frame.payload.body_fragment);
      pending.received += fragment.size();
      if (!pending.delivery.body_dropped) pending.delivery.body.append(fragment);
      if (pending.received >= pending.delivery.body_size) complete_delivery(it->second);
      return;
    }
    default:
      return;
  }
}

void IoSide::complete_delivery(ChannelIo& channel) {
  Delivery delivery = std::move(channel.pending->delivery);
  channel.pending.reset();
  auto it = channel.consumers.find(delivery.consumer_tag);
  // A delivery for a consumer dropped meanwhile stays unacknowledged; the broker gives it to
  // another consumer when the channel closes.
  if (it == channel.consumers.end()) return;
  // A copy of each: the handler may end the connection (a failed ack), which drops the
  // channel's state and its routes.
  std::shared_ptr<ConsumerRoute> route = it->second;
  if (!route->handled) {
    const auto& queue = route->queue;
    queue->push(std::move(delivery));
    if (std::find(rung_.begin(), rung_.end(), queue) == rung_.end()) rung_.push_back(queue);
    return;
  }
  if (route->held) {
    route->waiting.push_back(std::move(delivery));
    return;
  }
  std::shared_ptr<ChannelShared> shared = channel.shared;
  handle_delivery(route, shared, delivery);
}

bool IoSide::handle_delivery(const std::shared_ptr<ConsumerRoute>& route,
                             const std::shared_ptr<ChannelShared>& channel,
                             const Delivery& delivery) {
  // A handler that stopped or failed takes nothing more: the delivery stays unacknowledged.
  if (!route->handler || finished_) return false;
  if (route->in_run++ == 0) runs_.emplace_back(route, channel);
  std::optional<std::string> failure;
  HandlerNext next = HandlerNext::Stop;
  try {
    DeliveryAcks acks(*this, channel);
    next = route->handler(delivery, acks);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    fail_handler(*route, *failure);
    return false;
  }
  if (next == HandlerNext::Stop) {
    route->handler = nullptr;  // let go of here, on the I/O thread
    route->queue->ring();
    return false;
  }
  return !finished_;
}

void IoSide::fail_handler(ConsumerRoute& route, const std::string& what) {
  route.handler = nullptr;
  route.queue->finish(make_error(fmt::format("the delivery handler failed: {}", what)));
}

void IoSide::end_runs() {
  // Taken whole first: a batch end may end the connection (a failed ack), which drops routes.
  auto runs = std::move(runs_);
  runs_.clear();
  for (auto& [route, channel] : runs) {
    route->in_run = 0;
    run_batch_end(route, channel);
  }
}

void IoSide::run_batch_end(const std::shared_ptr<ConsumerRoute>& route,
                           const std::shared_ptr<ChannelShared>& channel) {
  if (!route->batch_end) return;
  in_batch_end_ = true;
  batch_writes_ = 0;
  try {
    DeliveryAcks acks(*this, channel);
    route->batch_end(acks);
  } catch (const std::exception& e) {
    fail_handler(*route, e.what());
  } catch (...) {
    fail_handler(*route, "unknown exception");
  }
  in_batch_end_ = false;
  // The writes held back leave together now.
  if (corked_ && !finished_) cork(false);
  corked_ = false;
  if (!route->handler) route->batch_end = nullptr;  // that was its last run
}

void IoSide::request_batch_end(const std::shared_ptr<ChannelShared>& channel,
                               const std::string& tag) {
  ChannelIo* io = find(channel);
  if (!io) return;
  auto it = io->consumers.find(tag);
  if (it == io->consumers.end()) return;
  // Copies: the batch end may end the connection (a failed ack), which drops the channel's state.
  std::shared_ptr<ConsumerRoute> route = it->second;
  std::shared_ptr<ChannelShared> shared = channel;
  run_batch_end(route, shared);
}

void IoSide::before_batch_write() {
  if (!in_batch_end_ || finished_ || corked_) return;
  if (++batch_writes_ < 2) return;  // a single write goes out as it is
  cork(true);
  corked_ = true;
}

void IoSide::cork(bool on) {
  int value = on ? 1 : 0;
  // A failure only costs the batching; the writes themselves report a broken socket.
  (void)::setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void IoSide::handle_method(std::uint16_t channel, const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      auto it = channels_.find(channel);
      if (it == channels_.end()) return;
      auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
      PendingContent pending;
      pending.delivery.delivery_tag = deliver->delivery_tag;
      pending.delivery.redelivered = deliver->redelivered != 0;
      pending.delivery.exchange = std::string(view(deliver->exchange));
      pending.delivery.routing_key = std::string(view(deliver->routing_key));
      pending.delivery.consumer_tag = std::string(view(deliver->consumer_tag));
      it->second.pending = std::move(pending);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      std::string tag(view(cancel->consumer_tag));
      if (auto it = channels_.find(channel); it != channels_.end()) {
        if (auto c = it->second.consumers.find(tag); c != it->second.consumers.end()) {
          c->second->queue->finish(std::nullopt);
          it->second.consumers.erase(c);
        }
      }
      if (!cancel->nowait) {
        amqp_basic_cancel_ok_t ok{cancel->consumer_tag};
        int status = amqp_send_method(conn_, channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        if (status != AMQP_STATUS_OK) send_failure(status, "basic.cancel-ok");
      }
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
      AmqpError error =
          broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_channel_close_ok_t ok{};
      int status = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel_closed_by_broker(channel, error);
      if (status != AMQP_STATUS_OK) send_failure(status, "channel.close-ok");
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
      AmqpError error =
          broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      error.message = fmt::format("connection closed by the broker: {}", error.message);
      die(std::move(error));
      return;
    }
    default:
      return;  // confirmations and returns are not asked for; anything else is ignored
  }
}

void IoSide::close_by_client() {
  if (finished_) return;
  if (connected_.load()) {
    letting_go();
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }
  die(make_error("closed by the client"));
}

void IoSide::fail(std::string_view what) noexcept {
  try {
    die(make_error(fmt::format("connection failed: {}", what)));
  } catch (...) {
    // Not even the message could be made: the connection is marked dead all the same, and the
    // thread's loop ends it.
    finished_ = true;
    connected_.store(false);
  }
}

void IoSide::die(AmqpError reason) {
  if (finished_) return;
  finished_ = true;
  connected_.store(false);
  final_error_ = std::move(reason);
  AmqpError channel_error = make_error(
      fmt::format("the connection is closed: {}", final_error_.message), final_error_.reply_code);
  for (auto& [number, channel] : channels_) {
    channel.shared->mark_closed(channel_error.message);
    for (auto& [tag, route] : channel.consumers) route->queue->finish(channel_error);
  }
  channels_.clear();
  rung_.clear();
}

// ConnectionCore is shared by the connection's handles: the request queue, the wake-up
// eventfd, the I/O thread and the states the handles read.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  explicit ConnectionCore(AmqpUrl url) : url_(std::move(url)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] {
      try {
        thread_main();
      } catch (...) {
        abandon();
      }
      std::lock_guard lock(mutex_);
      thread_ended_ = true;
      thread_end_.notify_all();
    });
  }
  // The destructor asks the I/O thread to close the connection and end, and waits for it.
  ~ConnectionCore() {
    request_stop();
    if (reaper_.joinable()) {
      reaper_.join();
    } else {
      reap();  // no thread could be started for it
    }
    if (thread_.joinable()) thread_.join();
    if (socket_copy_ >= 0) ::close(socket_copy_);
    ::close(wake_fd_);
  }
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // submit hands a task to the I/O thread, or aborts it when the connection has ended.
  void submit(std::unique_ptr<Task> task) {
    bool wake = false;
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      if (accepting_) {
        wake = queue_.empty();
        queue_.push_back(std::move(task));
      } else {
        reason = final_error_.message;
      }
    }
    if (task) {
      task->abort(make_error(fmt::format("the connection is closed: {}", reason)));
      return;
    }
    if (wake) ring();
  }

  // call runs fn(IoSide&) -> R on the I/O thread and returns its result to the caller's
  // executor.
  template <class R, class Fn>
  asio::awaitable<R> call(Fn fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [self = shared_from_this()](auto handler, Fn f) {
          self->submit(std::make_unique<CallTask<R, Fn, decltype(handler)>>(std::move(f),
                                                                            std::move(handler)));
        },
        asio::use_awaitable, std::move(fn));
  }

  // send runs fn(IoSide&) on the I/O thread without waiting.
  template <class Fn>
  void send(Fn fn) {
    submit(std::make_unique<SendTask<Fn>>(std::move(fn)));
  }

  // request_stop asks the I/O thread to close the connection and end. A broker that stopped
  // answering (but keeps the socket open) would hold the thread in the call it is in, waiting
  // for a reply, until the heartbeats give up; a thread of its own (the reaper) gives it
  // kStopGrace to end and then shuts the socket down under it, which makes that call fail at
  // once.
  void request_stop() {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !stop_requested_;
      stop_requested_ = true;
    }
    ring();
    if (first) {
      try {
        reaper_ = std::thread([this] { reap(); });
      } catch (const std::system_error&) {
        // No thread to spare: the destructor reaps instead.
      }
    }
  }

  bool connected() const { return connected_.load(); }
  int heartbeat() const { return heartbeat_.load(); }

 private:
  // reap waits for the I/O thread's end; every kStopGrace that passes without it, the socket
  // (once open) is shut down through a descriptor of its own.
  void reap() {
    std::unique_lock lock(mutex_);
    while (!thread_end_.wait_for(lock, kStopGrace, [this] { return thread_ended_; })) {
      if (socket_copy_ >= 0) ::shutdown(socket_copy_, SHUT_RDWR);
    }
  }

  void ring() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void thread_main() {
    // A copy of the socket's descriptor: shutting the socket down through it cannot touch
    // another file that reused the number after the library closed its own.
    IoSide io(url_, connected_, heartbeat_, [this](int fd) {
      std::lock_guard lock(mutex_);
      if (socket_copy_ < 0 && fd >= 0) socket_copy_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    });
    std::deque<std::unique_ptr<Task>> batch;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        stop = stop_requested_;
      }
      if (stop) io.letting_go();  // the requests that come with the stop are waited for briefly
      // Nothing a request or a frame does may end this thread: whatever throws ends the
      // connection instead (IoSide::guarded), and the owner reconnects as after any failure.
      for (auto& task : batch) {
        io.guarded([&] {
          if (io.finished()) {
            task->abort(
                make_error(fmt::format("the connection is closed: {}", io.final_error().message)));
          } else {
            task->run(io);
          }
        });
      }
      batch.clear();
      if (stop) io.guarded([&] { io.close_by_client(); });
      if (io.finished()) break;

      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
      int count = 1;
      int timeout = -1;  // before the connection is made, only requests wake the thread
      if (io.connected()) {
        io.drain_frames();
        if (io.finished()) break;
        fds[1].fd = io.socket_fd();
        count = 2;
        timeout = io.has_buffered() ? 0 : kIdlePollMs;
      }
      ::poll(fds, count, timeout);
      if (fds[0].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof value);
      }
    }
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
      batch.swap(queue_);
      final_error_ = io.final_error();
    }
    for (auto& task : batch) {
      io.guarded([&] {
        task->abort(
            make_error(fmt::format("the connection is closed: {}", io.final_error().message)));
      });
    }
  }

  // abandon is the last resort when the thread itself cannot go on (it could not even set up
  // its side of the connection): stop taking requests and fail the ones waiting.
  void abandon() noexcept {
    std::deque<std::unique_ptr<Task>> left;
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
      left.swap(queue_);
    }
    connected_.store(false);
    for (auto& task : left) {
      try {
        task->abort(make_error("the connection is closed: connection failed"));
      } catch (...) {
        // Nothing is left to tell it with.
      }
    }
  }

  AmqpUrl url_;
  int wake_fd_ = -1;
  std::atomic<bool> connected_{false};
  std::atomic<int> heartbeat_{0};
  std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> queue_;
  bool accepting_ = true;
  bool stop_requested_ = false;
  AmqpError final_error_;
  int socket_copy_ = -1;       // under mutex_: a duplicate of the connection's socket
  bool thread_ended_ = false;  // under mutex_
  std::condition_variable thread_end_;
  std::thread reaper_;  // started by the first request_stop
  std::thread thread_;  // last: started when everything else is in place
};

// ChannelHandle is shared by the copies of an AmqpChannel; its end closes the channel.
struct ChannelHandle {
  ChannelHandle(std::shared_ptr<ConnectionCore> c, std::shared_ptr<ChannelShared> s)
      : core(std::move(c)), shared(std::move(s)) {}
  ~ChannelHandle() {
    if (shared->open.load() && core->connected()) {
      core->send([shared = shared](IoSide& io) { io.close_dropped_channel(shared); });
    }
  }
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;

  std::shared_ptr<ConnectionCore> core;
  std::shared_ptr<ChannelShared> shared;
};

}  // namespace detail

// --- AmqpConnection ---

AmqpConnection::AmqpConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}
AmqpConnection::AmqpConnection(AmqpConnection&&) noexcept = default;
AmqpConnection& AmqpConnection::operator=(AmqpConnection&& other) noexcept {
  if (this != &other) {
    if (core_) core_->request_stop();
    core_ = std::move(other.core_);
  }
  return *this;
}
AmqpConnection::~AmqpConnection() {
  if (core_) core_->request_stop();
}

asio::awaitable<AmqpResult<AmqpConnection>> AmqpConnection::open(std::string url) {
  auto parsed = parse_amqp_url(url);
  if (!parsed) {
    co_return AmqpError{
        fmt::format("invalid AMQP URL '{}': {}", redact_amqp_url(url), parsed.error())};
  }
  auto core = std::make_shared<detail::ConnectionCore>(std::move(*parsed));
  auto request = [](detail::IoSide& io) { return io.connect(); };
  auto connected = co_await core->call<AmqpResult<void>>(std::move(request));
  if (!connected) co_return connected.error();
  co_return AmqpConnection(std::move(core));
}

bool AmqpConnection::is_connected() const { return core_ && core_->connected(); }
int AmqpConnection::heartbeat_seconds() const { return core_ ? core_->heartbeat() : 0; }

asio::awaitable<AmqpResult<AmqpChannel>> AmqpConnection::open_channel() {
  if (!core_) co_return AmqpError{"the connection is closed: moved from"};
  auto request = [](detail::IoSide& io) { return io.open_channel(); };
  auto shared =
      co_await core_->call<AmqpResult<std::shared_ptr<detail::ChannelShared>>>(std::move(request));
  if (!shared) co_return shared.error();
  co_return AmqpChannel(std::make_shared<detail::ChannelHandle>(core_, std::move(*shared)));
}

// --- AmqpChannel ---
//
// The awaitable operations are plain functions that move their arguments into the request and
// return the awaitable: GCC 12 mishandles init-captures that move a coroutine's own parameters.

namespace {

AmqpError no_channel() { return AmqpError{"the channel is closed: no channel"}; }

template <class R>
asio::awaitable<R> ready(R value) {
  co_return value;
}

}  // namespace

struct detail::ConsumerFactory {
  static AmqpConsumer make(AmqpChannel channel, std::string tag,
                           std::shared_ptr<DeliveryQueue> queue) {
    return AmqpConsumer(std::move(channel), std::move(tag), std::move(queue));
  }
};

namespace {

// start_consumer registers the consumer's route (its delivery queue, made for the awaiting
// coroutine's executor, and its handler if any) in the same I/O-thread turn as basic.consume.
template <class Fn>
asio::awaitable<AmqpResult<AmqpConsumer>> start_consumer(
    AmqpChannel channel, std::shared_ptr<detail::ConnectionCore> core, Fn request,
    DeliveryHandler handler, DeliveryBatchEnd batch_end) {
  auto executor = co_await asio::this_coro::executor;
  auto deliveries = std::make_shared<detail::DeliveryQueue>(executor);
  auto route = std::make_shared<detail::ConsumerRoute>();
  route->queue = deliveries;
  if (handler) {
    route->handled = true;
    route->held = true;
    route->handler = std::move(handler);
    route->batch_end = std::move(batch_end);
  }
  // The request is used by reference: this frame waits for the call to complete.
  auto call = [&request, route](detail::IoSide& io) { return request(io, route); };
  auto tag = co_await core->call<AmqpResult<std::string>>(std::move(call));
  if (!tag) co_return tag.error();
  co_return detail::ConsumerFactory::make(std::move(channel), std::move(*tag),
                                          std::move(deliveries));
}

}  // namespace

bool AmqpChannel::is_connected() const {
  return handle_ && handle_->shared->open.load() && handle_->core->connected();
}

std::uint16_t AmqpChannel::id() const { return handle_ ? handle_->shared->id : 0; }

asio::awaitable<AmqpResult<void>> AmqpChannel::exchange_declare(std::string exchange,
                                                                std::string type,
                                                                ExchangeDeclareOptions options,
                                                                const FieldTable& arguments) {
  if (!handle_) return ready(AmqpResult<void>(no_channel()));
  return handle_->core->call<AmqpResult<void>>(
      [shared = handle_->shared, exchange = std::move(exchange), type = std::move(type), options,
       arguments](detail::IoSide& io) {
        return io.exchange_declare(shared, exchange, type, options, arguments);
      });
}

asio::awaitable<AmqpResult<QueueDeclareOk>> AmqpChannel::queue_declare(
    std::string queue, QueueDeclareOptions options, const FieldTable& arguments) {
  if (!handle_) return ready(AmqpResult<QueueDeclareOk>(no_channel()));
  return handle_->core->call<AmqpResult<QueueDeclareOk>>(
      [shared = handle_->shared, queue = std::move(queue), options, arguments](detail::IoSide& io) {
        return io.queue_declare(shared, queue, options, arguments);
      });
}

asio::awaitable<AmqpResult<void>> AmqpChannel::queue_bind(std::string queue, std::string exchange,
                                                          std::string routing_key,
                                                          const FieldTable& arguments) {
  if (!handle_) return ready(AmqpResult<void>(no_channel()));
  return handle_->core->call<AmqpResult<void>>(
      [shared = handle_->shared, queue = std::move(queue), exchange = std::move(exchange),
       routing_key = std::move(routing_key), arguments](detail::IoSide& io) {
        return io.queue_bind(shared, queue, exchange, routing_key, arguments);
      });
}

asio::awaitable<AmqpResult<std::uint32_t>> AmqpChannel::queue_delete(std::string queue,
                                                                     QueueDeleteOptions options) {
  if (!handle_) return ready(AmqpResult<std::uint32_t>(no_channel()));
  return handle_->core->call<AmqpResult<std::uint32_t>>(
      [shared = handle_->shared, queue = std::move(queue), options](detail::IoSide& io) {
        return io.queue_delete(shared, queue, options);
      });
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_qos(std::uint16_t prefetch_count,
                                                         bool global) {
  if (!handle_) return ready(AmqpResult<void>(no_channel()));
  return handle_->core->call<AmqpResult<void>>(
      [shared = handle_->shared, prefetch_count, global](detail::IoSide& io) {
        return io.basic_qos(shared, prefetch_count, global);
      });
}

asio::awaitable<AmqpResult<AmqpConsumer>> AmqpChannel::basic_consume(std::string queue,
                                                                     std::string consumer_tag,
                                                                     ConsumeOptions options,
                                                                     const FieldTable& arguments) {
  if (!handle_) return ready(AmqpResult<AmqpConsumer>(no_channel()));
  auto request = [shared = handle_->shared, queue = std::move(queue),
                  consumer_tag = std::move(consumer_tag), options, arguments](
                     detail::IoSide& io, std::shared_ptr<detail::ConsumerRoute> route) {
    return io.basic_consume(shared, queue, consumer_tag, options, arguments, std::move(route));
  };
  return start_consumer(*this, handle_->core, std::move(request), DeliveryHandler(),
                        DeliveryBatchEnd());
}

asio::awaitable<AmqpResult<AmqpConsumer>> AmqpChannel::basic_consume(std::string queue,
                                                                     std::string consumer_tag,
                                                                     ConsumeOptions options,
                                                                     DeliveryHandler handler,
                                                                     DeliveryBatchEnd batch_end) {
  if (!handle_) return ready(AmqpResult<AmqpConsumer>(no_channel()));
  if (!handler) {
    return ready(AmqpResult<AmqpConsumer>(AmqpError{"basic.consume: the delivery handler is empty"}));
  }
  auto request = [shared = handle_->shared, queue = std::move(queue),
                  consumer_tag = std::move(consumer_tag), options](
                     detail::IoSide& io, std::shared_ptr<detail::ConsumerRoute> route) {
    return io.basic_consume(shared, queue, consumer_tag, options, detail::no_arguments(),
                            std::move(route));
  };
  return start_consumer(*this, handle_->core, std::move(request), std::move(handler),
                        std::move(batch_end));
}

asio::awaitable<AmqpResult<void>> AmqpChannel::basic_publish(std::string exchange,
                                                             std::string routing_key,
                                                             std::string body,
                                                             const PublishProperties& properties) {
  if (!handle_) return ready(AmqpResult<void>(no_channel()));
  return handle_->core->call<AmqpResult<void>>(
      [shared = handle_->shared, exchange = std::move(exchange),
       routing_key = std::move(routing_key), body = std::move(body),
       properties](detail::IoSide& io) {
        return io.basic_publish(shared, exchange, routing_key, body, properties);
      });
}

AmqpResult<void> AmqpChannel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
  if (!handle_) return no_channel();
  if (!is_connected()) {
    return AmqpError{fmt::format("the channel is closed: {}", handle_->shared->reason())};
  }
  handle_->core->send([shared = handle_->shared, delivery_tag, multiple](detail::IoSide& io) {
    (void)io.basic_ack(shared, delivery_tag, multiple);
  });
  return {};
}

AmqpResult<void> AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  if (!handle_) return no_channel();
  if (!is_connected()) {
    return AmqpError{fmt::format("the channel is closed: {}", handle_->shared->reason())};
  }
  handle_->core->send(
      [shared = handle_->shared, delivery_tag, multiple, requeue](detail::IoSide& io) {
        (void)io.basic_nack(shared, delivery_tag, multiple, requeue);
      });
  return {};
}

asio::awaitable<AmqpResult<void>> AmqpChannel::close() {
  if (!handle_) return ready(AmqpResult<void>(no_channel()));
  return handle_->core->call<AmqpResult<void>>(
      [shared = handle_->shared](detail::IoSide& io) { return io.close_channel(shared); });
}

// --- DeliveryAcks ---

AmqpResult<void> DeliveryAcks::ack(std::uint64_t delivery_tag, bool multiple) {
  io_.before_batch_write();
  return io_.basic_ack(channel_, delivery_tag, multiple);
}

AmqpResult<void> DeliveryAcks::nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
  io_.before_batch_write();
  return io_.basic_nack(channel_, delivery_tag, multiple, requeue);
}

// --- AmqpConsumer ---

AmqpConsumer::AmqpConsumer(AmqpChannel channel, std::string tag,
                           std::shared_ptr<detail::DeliveryQueue> queue)
    : channel_(std::move(channel)), tag_(std::move(tag)), queue_(std::move(queue)) {}

AmqpConsumer::AmqpConsumer(AmqpConsumer&&) noexcept = default;

AmqpConsumer& AmqpConsumer::operator=(AmqpConsumer&& other) noexcept {
  if (this != &other) {
    cancel();
    channel_ = std::move(other.channel_);
    tag_ = std::move(other.tag_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AmqpConsumer::~AmqpConsumer() { cancel(); }

void AmqpConsumer::cancel() {
  if (!queue_ || !channel_.handle_) return;
  bool ended;
  {
    std::lock_guard lock(queue_->mutex);
    ended = queue_->ended;
  }
  if (!ended && channel_.is_connected()) {
    channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](
                                     detail::IoSide& io) { io.basic_cancel(shared, tag); });
  }
  queue_.reset();
}

asio::awaitable<void> AmqpConsumer::wait() {
  if (!queue_) co_return;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->items.empty() || queue_->ended) co_return;
  }
  // One ring: items pushed meanwhile, the end, or the waker (a ring left from items already
  // taken ends this wait early, with nothing to take; callers look again and wait again).
  auto [ec] = co_await queue_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) queue_->bell.reset();
}

void ConsumerWaker::wake() const {
  if (queue_) queue_->ring();
}

std::optional<AmqpResult<Delivery>> AmqpConsumer::try_next() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  auto item = std::move(queue_->items.front());
  queue_->items.pop_front();
  return item;
}

void AmqpConsumer::start_handling() {
  if (!queue_ || !channel_.is_connected()) return;
  channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](detail::IoSide& io) {
    io.start_handling(shared, tag);
  });
}

void AmqpConsumer::request_batch_end() {
  if (!queue_ || !channel_.is_connected()) return;
  channel_.handle_->core->send([shared = channel_.handle_->shared, tag = tag_](detail::IoSide& io) {
    io.request_batch_end(shared, tag);
  });
}

bool AmqpConsumer::at_end() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  return queue_->items.empty() && queue_->ended;
}

asio::awaitable<std::optional<AmqpResult<Delivery>>> AmqpConsumer::next() {
  for (;;) {
    if (auto item = try_next()) co_return item;
    if (at_end()) co_return std::nullopt;
    co_await wait();
  }
}

}  // namespace tallyglass::broker
