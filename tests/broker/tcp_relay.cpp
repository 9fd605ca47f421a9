#include "tests/broker/tcp_relay.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <list>
#include <thread>

namespace tallyglass::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpRelay::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<asio::ssl::context> tls;
  std::list<std::shared_ptr<tcp::socket>> sockets;  // every socket, for stop()
  bool stopped = false;
  bool frozen = false;  // bytes read are dropped instead of forwarded
  std::atomic<std::size_t> dropped{0};  // bytes dropped while frozen
  unsigned short port = acceptor.local_endpoint().port();
  std::thread thread;

  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to, const bool& frozen, std::atomic<std::size_t>& dropped) {
    char buffer[16384];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (frozen) {
        dropped += n;
        continue;
      }
      co_await asio::async_write(to, asio::buffer(buffer, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
    auto upstream = std::make_shared<tcp::socket>(io);
    sockets.push_back(upstream);
    boost::system::error_code ec;
    co_await upstream->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), 5672),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (tls) {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket&>>(*client, *tls);
      co_await stream->async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(
          io, [this, stream, upstream]() -> asio::awaitable<void> { co_await pump(*upstream, *stream, frozen, dropped); },
          asio::detached);
      co_await pump(*stream, *upstream, frozen, dropped);
    } else {
      asio::co_spawn(
          io, [this, client, upstream]() -> asio::awaitable<void> { co_await pump(*upstream, *client, frozen, dropped); },
          asio::detached);
      co_await pump(*client, *upstream, frozen, dropped);
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      co_await acceptor.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopped) co_return;
      sockets.push_back(client);
      asio::co_spawn(io, relay(client), asio::detached);
    }
  }
};

TcpRelay::TcpRelay(std::optional<feed::TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(
        asio::buffer(tls->certificate_chain_pem.data(), tls->certificate_chain_pem.size()));
    impl_->tls->use_private_key(
        asio::buffer(tls->private_key_pem.data(), tls->private_key_pem.size()),
        asio::ssl::context::pem);
  }
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TcpRelay::~TcpRelay() {
  stop();
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short TcpRelay::port() const { return impl_->port; }

void TcpRelay::stop() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    impl_->stopped = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& socket : impl_->sockets) socket->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

void TcpRelay::freeze() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    impl_->frozen = true;
    done.set_value();
  });
  done.get_future().wait();
}

bool TcpRelay::wait_dropped(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->dropped.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tallyglass::testing
