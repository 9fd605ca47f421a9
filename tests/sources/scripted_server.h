// scripted_server.h: test peers for the sources.
//
// ScriptedServer runs a FeedServer (the feed tool's WebSocket server) on a thread of its own
// with a script chosen by the test, and records everything the server observed about its
// clients (texts, pongs, close frames, refused upgrades) for the test to wait on.
//
//   tallyglass::testing::ScriptedServer server([](tallyglass::feed::FeedSession& s)
//       -> boost::asio::awaitable<void> {
//     co_await s.send_text(R"({"type":"Ping"})");
//     co_await s.wait_closed();
//   });
//   server.url();                                            // ws://127.0.0.1:PORT/api/ws/alerts
//   server.wait_for(PeerEvent::Kind::Text, R"({"type":"Pong"})");
//
// SilentListener accepts TCP connections and never answers: a server that hangs in the
// handshake.
#pragma once

#include "tools/feed/feed_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallyglass::testing {

using feed::PeerEvent;

class ScriptedServer {
 public:
  explicit ScriptedServer(feed::SessionScript script, feed::FeedServerOptions options = {})
      : work_(io_.get_executor()),
        server_(io_.get_executor(), options, std::move(script),
                [this](const PeerEvent& event) { record(event); }) {
    tls_ = options.tls.has_value();
    path_ = options.path;
    if (auto error = server_.start()) ADD_FAILURE() << "server start: " << *error;
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ScriptedServer() {
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return server_.port(); }

  // settle returns once the server's thread has done what it had begun or queued when called:
  // what it went on to do after an event (answering a close frame, say) is then under way.
  void settle() {
    std::promise<void> done;
    boost::asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  std::size_t session_count() const { return server_.session_count(); }

  // url is the ws (or wss) URL of the server's path on 127.0.0.1, with `query` appended.
  std::string url(std::string_view query = "") const {
    return fmt::format("{}://127.0.0.1:{}{}{}", tls_ ? "wss" : "ws", port(), path_, query);
  }

  std::vector<PeerEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // texts returns what the server observed of one kind, in order.
  std::vector<std::string> texts(PeerEvent::Kind kind) const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      if (event.kind == kind) out.push_back(event.text);
    }
    return out;
  }

  // wait_for waits until an event of `kind` (with `text`, when given) has been observed.
  bool wait_for(PeerEvent::Kind kind, std::optional<std::string> text = std::nullopt,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& event : events_) {
        if (event.kind == kind && (!text || event.text == *text)) return true;
      }
      return false;
    });
  }

  std::size_t count(PeerEvent::Kind kind) const { return texts(kind).size(); }

 private:
  void record(const PeerEvent& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PeerEvent> events_;
  feed::FeedServer server_;
  bool tls_ = false;
  std::string path_;
  std::thread thread_;
};

// SilentListener accepts connections on 127.0.0.1 and holds them without a byte in answer.
class SilentListener {
 public:
  SilentListener()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // wait_accepted waits up to `timeout` until a connection has been accepted.
  bool wait_accepted(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return accepted_changed_.wait_for(lock, timeout, [&] { return accepted_ > 0; });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      accepted_changed_.notify_all();
      accept();
    });
  }

  std::mutex mutex_;
  std::condition_variable accepted_changed_;
  std::size_t accepted_ = 0;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

}  // namespace tallyglass::testing
