// batching_socket.h: BatchingSocket, a TCP socket whose writes are gathered and sent in large
// chunks, as the next layer of the feed's WebSocket streams. A replay "as fast as possible"
// otherwise costs one system call per message and the feed, not the client, sets the pace.
//
//   websocket::stream<BatchingSocket> ws(BatchingSocket(std::move(socket)));
//
// A write copies its bytes to the outgoing buffer and completes at once while that buffer
// holds less than kHighWater bytes; beyond it, the write completes when the buffer has been
// handed to the socket (back-pressure on a slow client). Every write of the WebSocket stream,
// its own control frames included, goes through the same buffer, so their order is kept.
// Several writers can be held back at once (a script's frames and the stream's answer to a
// close frame): each keeps its completion handler, and all complete when the chunk under way
// has been handed to the socket. The
// WebSocket teardown flushes the buffer before it shuts the socket down. All of it runs on the
// socket's executor (a strand per connection).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tallyglass::feed {

class BatchingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  static constexpr std::size_t kHighWater = 256 * 1024;

  explicit BatchingSocket(boost::asio::ip::tcp::socket socket)
      : impl_(std::make_shared<Impl>(std::move(socket))) {}
  BatchingSocket(BatchingSocket&&) noexcept = default;
  BatchingSocket& operator=(BatchingSocket&&) noexcept = default;
  ~BatchingSocket() {
    if (impl_) {
      boost::system::error_code ignored;
      impl_->socket.close(ignored);  // a flush still under way ends with an error
    }
  }

  executor_type get_executor() noexcept { return impl_->socket.get_executor(); }
  next_layer_type& next_layer() noexcept { return impl_->socket; }
  const next_layer_type& next_layer() const noexcept { return impl_->socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return impl_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_](auto handler, const ConstBuffers& data) {
          impl->write(std::move(handler), data);
        },
        token, buffers);
  }

  // async_flush completes once every byte written so far has been handed to the socket.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl = impl_](auto handler) { impl->flush(std::move(handler)); }, token);
  }

 private:
  using WriteHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  struct Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

    template <class ConstBuffers>
    void write(WriteHandler handler, const ConstBuffers& data) {
      if (error) {
        complete(std::move(handler), error, 0);
        return;
      }
      std::size_t size = boost::asio::buffer_size(data);
      std::size_t old = pending.size();
      pending.resize(old + size);
      boost::asio::buffer_copy(boost::asio::buffer(pending.data() + old, size), data);
      if (!writing) start_flush();
      if (pending.size() < kHighWater) {
        complete(std::move(handler), {}, size);
      } else {
        blocked.push_back(Blocked{std::move(handler), size});
      }
    }

    void flush(FlushHandler handler) {
      if (error || (!writing && pending.empty())) {
        boost::asio::post(socket.get_executor(), boost::asio::append(std::move(handler), error));
        return;
      }
      flushed.push_back(std::move(handler));
    }

    void start_flush() {
      writing = true;
      in_flight.swap(pending);
      pending.clear();
      boost::asio::async_write(
          socket, boost::asio::buffer(in_flight),
          [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->flush_done(ec);
          });
    }

    void flush_done(boost::system::error_code ec) {
      writing = false;
      in_flight.clear();
      if (ec && !error) error = ec;
      std::vector<Blocked> released;
      released.swap(blocked);
      for (Blocked& b : released) complete(std::move(b.handler), error, error ? 0 : b.size);
      if (!error && !pending.empty()) {
        start_flush();
        return;
      }
      for (auto& handler : flushed) {
        boost::asio::post(socket.get_executor(), boost::asio::append(std::move(handler), error));
      }
      flushed.clear();
    }

    // Completions never run inside the call that started them: they are posted (and then
    // run on the handler's own executor).
    void complete(WriteHandler handler, boost::system::error_code ec, std::size_t n) {
      boost::asio::post(socket.get_executor(), boost::asio::append(std::move(handler), ec, n));
    }

    boost::asio::ip::tcp::socket socket;
    std::string pending;    // written, not yet handed to the socket
    std::string in_flight;  // handed to the socket, not yet done
    bool writing = false;
    boost::system::error_code error;
    // Writes held back until the chunk under way is done, in the order they came.
    struct Blocked {
      WriteHandler handler;
      std::size_t size;
    };
    std::vector<Blocked> blocked;
    std::vector<FlushHandler> flushed;
  };

  std::shared_ptr<Impl> impl_;
};

// The WebSocket teardown of a BatchingSocket: flush, then the TCP teardown.
inline void teardown(boost::beast::role_type role, BatchingSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, BatchingSocket& socket,
                    TeardownHandler&& handler) {
  auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
  socket.async_flush(boost::asio::bind_executor(
      executor, [role, &socket, handler = std::forward<TeardownHandler>(handler)](
                    boost::system::error_code) mutable {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(handler));
      }));
}

}  // namespace tallyglass::feed
