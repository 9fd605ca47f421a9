// io_side.h: IoSide, the part of an AMQP connection that only its I/O thread touches (the
// library's connection, the open channels, the consumers' routes), and the few values it shares
// with the handles on other threads (a channel's state, a consumer's delivery queue).
//
// IoSide's work is split by job across three files:
// - detail/amqp_calls.cpp: the rabbitmq-c calls, each turning the library's reply into a
//   Result (connect and log in, channels, declarations, publish, acks, closes);
// - detail/delivery_routing.cpp: the frames the broker sends unasked (deliveries, cancels,
//   closes) and where deliveries go: a consumer's queue, or its handler with batch ends and
//   corked writes;
// - detail/io_thread.cpp: the thread that owns an IoSide and serves the request queue.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/doorbell.h"
#include "base/error.h"
#include "broker/amqp_connection.h"
#include "broker/amqp_url.h"

// The library's types, declared here so that only the files that call it include its headers.
struct amqp_connection_state_t_;
struct amqp_frame_t_;
struct amqp_method_t_;

namespace tallyglass::broker::detail {

// The channel limit until the broker's is known.
inline constexpr std::uint16_t kDefaultChannelMax = 2047;

// DeliveryQueue carries one consumer's items from the I/O thread to the reader. Values never
// travel through the bell (base/doorbell.h), so a cancelled wait loses nothing.
struct DeliveryQueue {
  explicit DeliveryQueue(const boost::asio::any_io_executor& executor) : bell(executor, 1) {}

  // push queues a delivery; the caller rings once after a run of pushes.
  void push(Delivery delivery) {
    std::lock_guard lock(mutex);
    if (!ended) items.emplace_back(std::move(delivery));
  }
  // finish ends the stream, after an error item when there is an error.
  void finish(std::optional<Error> error) {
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
  std::deque<Result<Delivery>> items;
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
  bool handled = false;          // deliveries go to the handler (or nowhere once it is let go of)
  DeliveryHandler handler;       // emptied when it stops or fails
  DeliveryBatchEnd batch_end;    // emptied after the handler's last run
  bool held = false;             // the handler waits for start_handling
  std::deque<Delivery> waiting;  // deliveries that came while held
  int in_run = 0;                // deliveries given to the handler since the last batch end
};

// ConnectionState owns the library's connection (which owns its socket and TLS context) and
// destroys it at its end.
struct ConnectionStateDeleter {
  void operator()(amqp_connection_state_t_* state) const noexcept;
};
using ConnectionState = std::unique_ptr<amqp_connection_state_t_, ConnectionStateDeleter>;

// IoSide is the part of a connection that only the I/O thread touches.
class IoSide {
 public:
  // socket_opened is called on the I/O thread with the socket's descriptor once it is open.
  IoSide(const AmqpUrl& url, std::atomic<bool>& connected, std::atomic<int>& heartbeat,
         std::function<void(int)> socket_opened)
      : url_(url),
        connected_(connected),
        heartbeat_(heartbeat),
        socket_opened_(std::move(socket_opened)) {}
  IoSide(const IoSide&) = delete;
  IoSide& operator=(const IoSide&) = delete;

  bool finished() const { return finished_; }
  // guarded runs `work`; an exception escaping it ends the connection ("connection failed:
  // ..."), since the library's state is not to be trusted after a step broke off half-way, and
  // nothing may end the I/O thread. False when `work` threw.
  template <class Work>
  bool guarded(Work&& work) noexcept;
  bool connected() const { return connected_.load() && !finished_; }
  const Error& final_error() const { return final_error_; }
  int socket_fd() const;
  bool has_buffered() const;

  // --- rabbitmq-c calls (amqp_calls.cpp) ---
  Result<void> connect();
  Result<std::shared_ptr<ChannelShared>> open_channel();
  Result<void> close_channel(const std::shared_ptr<ChannelShared>& channel);
  // close_dropped_channel closes a channel whose last handle went (or whose opener stopped
  // waiting), waiting for the answer no longer than kLettingGoWaitUs.
  void close_dropped_channel(const std::shared_ptr<ChannelShared>& channel);
  Result<void> exchange_declare(const std::shared_ptr<ChannelShared>& channel,
                                const std::string& exchange, const std::string& type,
                                const ExchangeDeclareOptions& options, const FieldTable& arguments);
  Result<QueueDeclareOk> queue_declare(const std::shared_ptr<ChannelShared>& channel,
                                       const std::string& queue, const QueueDeclareOptions& options,
                                       const FieldTable& arguments);
  Result<void> queue_bind(const std::shared_ptr<ChannelShared>& channel, const std::string& queue,
                          const std::string& exchange, const std::string& routing_key,
                          const FieldTable& arguments);
  Result<std::uint32_t> queue_delete(const std::shared_ptr<ChannelShared>& channel,
                                     const std::string& queue, const QueueDeleteOptions& options);
  Result<void> basic_qos(const std::shared_ptr<ChannelShared>& channel,
                         std::uint16_t prefetch_count, bool global);
  Result<std::string> basic_consume(const std::shared_ptr<ChannelShared>& channel,
                                    const std::string& queue, const std::string& tag,
                                    const ConsumeOptions& options, const FieldTable& arguments,
                                    std::shared_ptr<ConsumerRoute> route);
  void basic_cancel(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  Result<void> basic_publish(const std::shared_ptr<ChannelShared>& channel,
                             const std::string& exchange, const std::string& routing_key,
                             const std::string& body, const PublishProperties& properties);
  Result<void> basic_ack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                         bool multiple);
  Result<void> basic_nack(const std::shared_ptr<ChannelShared>& channel, std::uint64_t tag,
                          bool multiple, bool requeue);
  // close_by_client closes the connection at the owner's request.
  void close_by_client();
  // letting_go makes every wait for the broker from here on last kLettingGoWaitUs at most: the
  // owner is letting the connection go.
  void letting_go();
  // die marks the connection dead and ends every channel and consumer with the reason.
  void die(Error reason);
  // fail ends the connection after an exception on the I/O thread.
  void fail(std::string_view what) noexcept;

  // --- frames and delivery routing (delivery_routing.cpp) ---
  // drain_frames takes the frames already received, up to a batch, without waiting.
  void drain_frames();
  // start_handling lets the consumer's handler take its deliveries, the held ones first.
  void start_handling(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  // request_batch_end calls the consumer's batch end once more, when it still has one.
  void request_batch_end(const std::shared_ptr<ChannelShared>& channel, const std::string& tag);
  // before_batch_write is called before each ack or nack a batch end writes: from the second
  // one on, the socket holds them back until the batch end returns.
  void before_batch_write();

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
  Error closed_channel_error(const std::shared_ptr<ChannelShared>& channel) const;
  // rpc_failure turns the reply of a failed synchronous method into an error, answering a
  // channel.close or connection.close of the broker and updating the states.
  Error rpc_failure(std::uint16_t channel, std::string_view method);
  // send_failure handles a failed send of a method without reply.
  Error send_failure(int status, std::string_view method);
  void channel_closed_by_broker(std::uint16_t channel, const Error& error);
  std::optional<std::uint16_t> allocate_channel_number();
  // briefly runs `request` (one request whose answer is waited for) with the wait bounded by
  // kLettingGoWaitUs; afterwards waits are bounded by kBrokerCallLimit again, unless the owner
  // is letting go.
  template <class Request>
  void briefly(Request request);

  // take_frames takes up to kFramesPerDrain frames and handles them.
  void take_frames();
  void handle_frame(const amqp_frame_t_& frame);
  void handle_method(std::uint16_t channel, const amqp_method_t_& method);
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

  AmqpUrl url_;
  std::atomic<bool>& connected_;
  std::atomic<int>& heartbeat_;
  std::function<void(int)> socket_opened_;
  ConnectionState conn_;
  bool finished_ = false;
  Error final_error_;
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

}  // namespace tallyglass::broker::detail
