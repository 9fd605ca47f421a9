#include "app/run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/display/terminal_display.h"
#include "app/terminal.h"
#include "records/rfc3339.h"
#include "rows/alert_row.h"
#include "sources/event_stream.h"
#include "sources/shutdown_signal.h"
#include "sources/websocket_consumer.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// A notification without data, for "the source task has ended".
using TaskDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// watch_interrupts turns the first interrupt (SIGINT, and likewise SIGTERM and
// SIGHUP, so that a closed terminal or a service manager stopping the program
// also restores the terminal) into the shutdown signal. The run cancels the
// signal set when it ends, which ends the watcher.
awaitable<void> watch_interrupts(std::shared_ptr<asio::signal_set> signals, ShutdownWriter writer) {
  for (int sig : kInterruptSignals) {
    boost::system::error_code ec;
    signals->add(sig, ec);
    if (ec) {
      spdlog::error("Failed to listen for Ctrl+C: {}", ec.message());
      co_return;
    }
  }
  auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(use_awaitable));
  if (ec) co_return;  // the run is over
  spdlog::info("Shutdown signal received");
  writer.raise();
  // Later interrupts have no effect: the shutdown is already under way.
  boost::system::error_code ignored;
  signals->clear(ignored);
  for (int s : kInterruptSignals) std::signal(s, SIG_IGN);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// handle_event applies one event of the source to the display.
void handle_event(TerminalDisplay& display, AlertEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AlertEvent::Evaluated>) {
          display.add_alert(AlertRow::from_evaluated(e.alert));
        } else if constexpr (std::is_same_v<E, AlertEvent::Row>) {
          display.add_alert(std::move(e.row));
        } else if constexpr (std::is_same_v<E, AlertEvent::News>) {
          const NewsContext& news = e.context;
          if (!news.has_breaking_news) return;
          if (news.articles.empty()) {
            display.update_news_context(news.symbol, "Breaking news available", std::nullopt, news.news_sentiment,
                                        news.keywords);
          } else {
            const NewsContextArticle& first = news.articles.front();
            std::string published = format_rfc3339(first.article_time);
            display.update_news_context(news.symbol, first.headline, published, news.news_sentiment, news.keywords);
          }
        }
        // Connected, Disconnected and Error change nothing on screen.
      },
      event.value);
}

// The redraw period; absurdly long periods are capped so that time arithmetic cannot overflow.
std::chrono::steady_clock::duration redraw_period(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs = 365ull * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, kMaxMs));
}

// start_source starts the alert source of the chosen kind as a task of its own;
// `done` is notified when the task ends, whatever its outcome.
std::optional<ErrorReport> start_source(const asio::any_io_executor& ex, const StartupPlan& plan, EventSender sender,
                                        ShutdownReader reader, std::shared_ptr<TaskDone> done) {
  switch (plan.kind) {
    case SourceKind::WebSocket: {
      auto consumer = std::make_shared<WebSocketConsumer>(*plan.settings.effective_websocket_url);
      spdlog::info("Using WebSocket consumer");
      asio::co_spawn(
          ex,
          [consumer, sender = std::move(sender), reader = std::move(reader)]() mutable -> awaitable<void> {
            co_await std::move(*consumer).run(std::move(sender), std::move(reader));
          },
          // What the task returns, or how it failed, is not looked at: its end is what counts.
          [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
      return std::nullopt;
    }
    case SourceKind::Quic:
      return ErrorReport{"The QUIC alert source is not available in this version of tallyglass", {}};
    case SourceKind::Broker:
      return ErrorReport{"The RabbitMQ alert source is not available in this version of tallyglass", {}};
  }
  return std::nullopt;
}

// run_main is the start-up of the run, the loop and the shutdown sequence.
awaitable<std::optional<ErrorReport>> run_main(Config config, StartupPlan plan) {
  auto ex = co_await asio::this_coro::executor;

  TerminalDisplay display(config);
  ResizeWatch resized;  // from here on, a resized window is noticed before the next frame
  display.set_terminal_size(window_size(STDOUT_FILENO));
  display.print_header();

  auto [sender, receiver] = make_event_channel(ex);
  auto [writer, reader] = make_shutdown_signal(ex);

  auto interrupts = std::make_shared<asio::signal_set>(ex);
  asio::co_spawn(ex, watch_interrupts(interrupts, writer), [](std::exception_ptr e) {
    if (e) spdlog::error("Failed to listen for Ctrl+C: the watcher failed");
  });
  // Every task of the run ends before the run does, so that nothing is left
  // for the runtime to tear down: the watcher is cancelled on the way out.
  struct CancelOnExit {
    std::shared_ptr<asio::signal_set> signals;
    ~CancelOnExit() {
      boost::system::error_code ignored;
      signals->cancel(ignored);
    }
  } cancel_watcher{interrupts};

  auto source_done = std::make_shared<TaskDone>(ex, 1);
  if (auto error = start_source(ex, plan, std::move(sender), reader, source_done)) co_return error;

  auto raw = RawMode::enable();
  if (!raw) {
    // The program ends here; the source is stopped the same way as at a quit.
    writer.raise();
    co_await source_done->async_receive(asio::as_tuple(use_awaitable));
    co_return ErrorReport{"Failed to enable raw mode", {raw.error()}};
  }

  // Keys are read through a descriptor of their own (see RawMode::key_fd);
  // the runtime makes it non-blocking, standard output stays as it was.
  asio::posix::stream_descriptor terminal(ex, ::dup(raw->key_fd()));
  bool terminal_open = true;
  KeyDecoder decoder;
  std::deque<Key> keys;

  asio::steady_timer timer(ex);
  const auto period = redraw_period(config.display.update_interval_ms);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once

  // After a stop, raw mode is back on as soon as the process is continued (see RawMode); the
  // box is redrawn then, since the shell wrote over the screen meanwhile.
  asio::posix::stream_descriptor continued(ex, ::dup(raw->continued_fd()));

  std::minstd_rand random(std::random_device{}());
  enum class Ready { Tick, Event, Key };

  for (;;) {
    if (resized.take()) display.set_terminal_size(window_size(STDOUT_FILENO));
    std::vector<Ready> ready;
    if (std::chrono::steady_clock::now() >= next_tick) ready.push_back(Ready::Tick);
    if (receiver.ready()) ready.push_back(Ready::Event);
    if (!keys.empty() || (terminal_open && readable_now(terminal.native_handle()))) ready.push_back(Ready::Key);

    if (ready.empty()) {
      timer.expires_at(next_tick);
      auto continued_wait = continued.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(use_awaitable));
      if (terminal_open) {
        co_await (std::move(continued_wait) || timer.async_wait(asio::as_tuple(use_awaitable)) ||
                  receiver.wait() ||
                  terminal.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(use_awaitable)));
      } else {
        co_await (std::move(continued_wait) || timer.async_wait(asio::as_tuple(use_awaitable)) || receiver.wait());
      }
      char wakes[64];
      if (::read(continued.native_handle(), wakes, sizeof wakes) > 0) display.render();
      continue;
    }

    // Several ready at once: a fair random pick, so none can starve the others.
    Ready pick = ready.size() == 1 ? ready.front()
                                   : ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
    if (pick == Ready::Tick) {
      display.render();
      // Missed ticks come back to back: the next one may already be due.
      next_tick += period;
      continue;
    }
    if (pick == Ready::Event) {
      if (auto event = receiver.try_receive()) {
        handle_event(display, *event);
        continue;
      }
      if (receiver.at_end()) break;  // the source task has ended
      continue;
    }
    if (keys.empty()) {
      char buffer[256];
      ssize_t n = ::read(terminal.native_handle(), buffer, sizeof buffer);
      if (n > 0) {
        for (const Key& key : decoder.feed({buffer, static_cast<std::size_t>(n)})) keys.push_back(key);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        terminal_open = false;  // the terminal is gone: no more keys can come
      }
      continue;
    }
    Key key = keys.front();
    keys.pop_front();
    if (is_quit_key(key)) {
      writer.raise();  // with no reader left this changes nothing, which is fine
      break;
    }
  }

  // Shutdown: wait for the source, restore the terminal, clear the box.
  co_await source_done->async_receive(asio::as_tuple(use_awaitable));
  raw->disable();
  display.clear();
  write_stderr("\nTallyglass stopped\n");
  co_return std::nullopt;
}

}  // namespace

std::optional<ErrorReport> run_program(Config config, StartupPlan plan) {
  asio::io_context io;
  std::optional<ErrorReport> outcome;
  asio::co_spawn(asio::make_strand(io), run_main(std::move(config), std::move(plan)),
                 [&](std::exception_ptr e, std::optional<ErrorReport> result) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       outcome = ErrorReport{"The main loop failed", {ex.what()}};
                     } catch (...) {
                       outcome = ErrorReport{"The main loop failed", {}};
                     }
                   } else {
                     outcome = std::move(result);
                   }
                 });
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return outcome;
}

}  // namespace tallyglass
