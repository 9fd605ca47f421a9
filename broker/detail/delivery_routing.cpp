// delivery_routing.cpp: what the I/O thread does with the frames the broker sends unasked.
// Deliveries are assembled from their method, header and body frames (a body over
// kMaxMessageBytes is counted and dropped) and go to their consumer's queue, or to its handler,
// in arrival order; after each drain every handler's run ends with its batch end, whose writes
// from the second on are corked so that they leave together. Cancels and closes of the broker
// end the streams they concern.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "base/message_limit.h"
#include "broker/detail/amqp_calls.h"
#include "broker/detail/io_side.h"

namespace tallyglass::broker::detail {
namespace {

constexpr int kFramesPerDrain = 256;  // frames taken per turn before requests are served

}  // namespace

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

void IoSide::drain_frames() {
  guarded([this] { take_frames(); });
  // The runs handed over before a failure still get their batch ends (whose writes then fail).
  guarded([this] { end_runs(); });
  for (auto& queue : rung_) queue->ring();
  rung_.clear();
  if (!finished_) amqp_maybe_release_buffers(conn_.get());
}

void IoSide::take_frames() {
  for (int taken = 0; taken < kFramesPerDrain && !finished_; ++taken) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    int status = amqp_simple_wait_frame_noblock(conn_.get(), &frame, &zero);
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
    if (!finished_) amqp_maybe_release_buffers_on_channel(conn_.get(), frame.channel);
  }
}

void IoSide::handle_frame(const amqp_frame_t_& frame) {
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
      if (!delivery.body_dropped) {
        delivery.body.reserve(static_cast<std::size_t>(delivery.body_size));
      }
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
  route.queue->finish(Error(fmt::format("the delivery handler failed: {}", what)));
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
  (void)::setsockopt(amqp_get_sockfd(conn_.get()), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void IoSide::handle_method(std::uint16_t channel, const amqp_method_t_& method) {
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
        int status = amqp_send_method(conn_.get(), channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        if (status != AMQP_STATUS_OK) send_failure(status, "basic.cancel-ok");
      }
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
      Error error =
          broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_channel_close_ok_t ok{};
      int status = amqp_send_method(conn_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel_closed_by_broker(channel, error);
      if (status != AMQP_STATUS_OK) send_failure(status, "channel.close-ok");
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
      Error error =
          broker_error(close->reply_code, close->reply_text, close->class_id, close->method_id);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      die(Error(fmt::format("connection closed by the broker: {}", error.message())));
      return;
    }
    default:
      return;  // confirmations and returns are not asked for; anything else is ignored
  }
}

}  // namespace tallyglass::broker::detail
