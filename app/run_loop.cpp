#include "app/run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "app/display/terminal_display.h"
#include "app/error_report.h"
#include "app/event_intake.h"
#include "app/journal.h"
#include "app/logging.h"
#include "app/terminal.h"
#include "base/child_task.h"
#include "sources/alert_source.h"
#include "sources/event_stream.h"
#include "sources/shutdown_signal.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// watch_interrupts turns the first interrupt (SIGINT, and likewise SIGTERM and
// SIGHUP, so that a closed terminal or a service manager stopping the program
// also restores the terminal) into the shutdown signal. The run cancels the
// signal set when it ends, which ends the watcher. A failure ends it with an
// exception, reported by run_watcher.
awaitable<void> watch_interrupts(std::shared_ptr<asio::signal_set> signals, ShutdownWriter writer) {
  for (int sig : kInterruptSignals) {
    boost::system::error_code ec;
    signals->add(sig, ec);
    if (ec) throw std::runtime_error(ec.message());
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

// run_watcher runs the watcher; its failure is logged at ERROR with its text where it ends, and
// the program goes on without it (the quit keys still work).
awaitable<void> run_watcher(std::shared_ptr<asio::signal_set> signals, ShutdownWriter writer) {
  try {
    co_await watch_interrupts(std::move(signals), std::move(writer));
  } catch (const std::exception& e) {
    spdlog::error("Failed to listen for Ctrl+C: {}", e.what());
  }
}

// dup_or_throw duplicates a descriptor for the event loop; a failure (no descriptor left) is a
// failure of the loop.
int dup_or_throw(int fd, const char* what) {
  int copy = ::dup(fd);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), what);
  return copy;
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

// The redraw period; absurdly long periods are capped so that time arithmetic cannot overflow.
std::chrono::steady_clock::duration redraw_period(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs = 365ull * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, kMaxMs));
}

// source_settings are the settings of the chosen kind of source, with the journal (if any).
SourceSettings source_settings(const StartupPlan& plan, const Config& config,
                               std::shared_ptr<MessageJournal> journal) {
  switch (plan.kind) {
    case SourceKind::WebSocket:
      return WebSocketSettings{.url = plan.settings.effective_websocket_url.value_or(""),
                               .journal = std::move(journal)};
    case SourceKind::Quic:
      return QuicSettings{.url = plan.settings.quic_url, .api_key = plan.settings.api_key,
                          .journal = std::move(journal)};
    case SourceKind::Broker:
      break;
  }
  return BrokerSettings{.url = config.rabbitmq.url,
                        .exchange = config.rabbitmq.alerts_exchange,
                        .consumer_id = config.rabbitmq.consumer_id,
                        .prefetch_count = config.rabbitmq.prefetch_count,
                        .binding_check_period = std::chrono::seconds(config.rabbitmq.binding_check_seconds),
                        .journal = std::move(journal)};
}

// The state of the loop that lives across its turns.
struct LoopState {
  TerminalDisplay& display;
  ResizeWatch& resized;
  EventReceiver& receiver;
  const ShutdownWriter& writer;
  ChildTask<Result<void>>& source;
  std::chrono::steady_clock::duration period;
  bool pause_key = false;
  JournalFile* journal = nullptr;  // closed before the process ends without the source
};

// A source drops its connection within 250 ms of the shutdown signal, whatever its peer does.
// The main loop waits for it a little longer than that at most, so that neither a peer nor a
// fault of a source can keep the program from ending.
constexpr auto kSourceStopWait = std::chrono::milliseconds(280);

// wait_for_source waits for the source's end (or its creation's), kSourceStopWait at most: true
// when it ended.
template <class T>
awaitable<bool> wait_for_source(const ChildTask<T>& source) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kSourceStopWait);
  co_await (source.wait() || limit.async_wait(asio::as_tuple(use_awaitable)));
  co_return source.done();
}

// end_without_source ends the process at once when the source did not stop in time: it is
// held up in an operation that nothing ends. The terminal is restored by then and everything is
// written (the log and the streams have no buffers of their own; the journal is closed here,
// which writes what waits), so the process ends rather than wait for the source, or tear the
// runtime down under it. The outcome is reported as the entry would report it.
[[noreturn]] void end_without_source(const std::optional<Error>& outcome, JournalFile* journal) {
  spdlog::warn("The alert source did not stop in time; ending without it");
  if (journal != nullptr) journal->close();
  if (outcome) write_stderr(format_error_report(*outcome));
  ::_exit(outcome ? 1 : 0);
}

// main_loop switches raw mode on, runs the loop and, on its ways out, waits for the source
// (kSourceStopWait at most) before restoring the terminal. Its exceptions are handled by its
// caller, which stops the source and waits for it the same way.
awaitable<std::optional<Error>> main_loop(LoopState state) {
  auto ex = co_await asio::this_coro::executor;
  TerminalDisplay& display = state.display;
  ResizeWatch& resized = state.resized;
  EventReceiver& receiver = state.receiver;

  auto raw = RawMode::enable();
  if (!raw) {
    // The program ends here; the source is stopped the same way as at a quit.
    state.writer.raise();
    Error failure = Error::wrap("Failed to enable raw mode", raw.error());
    if (!co_await wait_for_source(state.source)) end_without_source(failure, state.journal);
    co_return failure;
  }

  // Keys are read through a descriptor of their own (see RawMode::key_fd);
  // the runtime makes it non-blocking, standard output stays as it was.
  asio::posix::stream_descriptor terminal(ex, dup_or_throw(raw->key_fd(), "Failed to read the keyboard"));
  bool terminal_open = true;
  KeyDecoder decoder;

  asio::steady_timer timer(ex);
  const auto period = state.period;
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once

  // After a stop, raw mode is back on as soon as the process is continued (see RawMode); the
  // box is redrawn then, since the shell wrote over the screen meanwhile.
  asio::posix::stream_descriptor continued(
      ex, dup_or_throw(raw->continued_fd(), "Failed to watch for the process being continued"));

  std::minstd_rand random(std::random_device{}());
  enum class Ready { Tick, Event };

  // An interrupt from outside raises the signal through the watcher: the loop leaves then as for
  // a quit key, rather than wait for the source to end the channel (its wait below is bounded).
  ShutdownReader interrupted = state.writer.subscribe();

  bool quit = false;
  auto escape_deadline = std::chrono::steady_clock::time_point::max();
  const auto handle_keys = [&](const std::vector<Key>& keys) {
    for (const Key& key : keys) {
      if (is_quit_key(key)) {
        state.writer.raise();  // with no reader left this changes nothing, which is fine
        quit = true;
        return;
      }
      if (state.pause_key && is_pause_key(key)) display.toggle_pause();
    }
  };
  while (!quit) {
    if (interrupted.is_raised()) break;
    if (resized.take()) display.set_terminal_size(window_size(STDOUT_FILENO));

    // Keys come first: they arrive at the pace of a hand, so they cannot starve the rest, and a
    // quit during a flood of events takes effect at once. One read's worth, then the rest of
    // the turn goes on as usual.
    const bool key_waiting = terminal_open && readable_now(terminal.native_handle());
    if (key_waiting) {
      char buffer[256];
      ssize_t n = ::read(terminal.native_handle(), buffer, sizeof buffer);
      if (n > 0) {
        handle_keys(decoder.feed({buffer, static_cast<std::size_t>(n)}));
        // An ESC that ended the read waits a moment for the rest of its sequence.
        if (decoder.waiting()) escape_deadline = std::chrono::steady_clock::now() + KeyDecoder::kEscapeWait;
        if (quit) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        terminal_open = false;  // the terminal is gone: no more keys can come
      }
    }
    if (!key_waiting && decoder.waiting() && std::chrono::steady_clock::now() >= escape_deadline) {
      handle_keys(decoder.expire());  // nothing followed: a lone ESC is the Esc key
      if (quit) break;
    }

    std::vector<Ready> ready;
    if (std::chrono::steady_clock::now() >= next_tick) ready.push_back(Ready::Tick);
    if (receiver.ready()) ready.push_back(Ready::Event);

    if (ready.empty()) {
      if (key_waiting) continue;  // more keys may wait
      timer.expires_at(decoder.waiting() ? std::min(next_tick, escape_deadline) : next_tick);
      auto continued_wait = continued.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(use_awaitable));
      if (terminal_open) {
        co_await (std::move(continued_wait) || timer.async_wait(asio::as_tuple(use_awaitable)) ||
                  receiver.wait() ||
                  terminal.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(use_awaitable)) ||
                  interrupted.changed());
      } else {
        co_await (std::move(continued_wait) || timer.async_wait(asio::as_tuple(use_awaitable)) || receiver.wait() ||
                  interrupted.changed());
      }
      char wakes[64];
      // The shell wrote over the screen while the process was stopped: the box is drawn again
      // from the top of the erased screen, as after a resize.
      if (::read(continued.native_handle(), wakes, sizeof wakes) > 0) display.redraw_from_top();
      continue;
    }

    // Both ready at once: a fair random pick, so neither can starve the other.
    Ready pick = ready.size() == 1 ? ready.front()
                                   : ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
    if (pick == Ready::Tick) {
      display.render();
      // Missed ticks come back to back: the next one may already be due.
      next_tick += period;
      continue;
    }
    // The events waiting now are applied in order and drawn as one frame; a flood is cut into
    // runs of kMaxFrameGap at most, so frames, keys and ticks keep coming.
    if (take_waiting_events(display, receiver) == 0 && receiver.at_end()) break;  // the source has ended
  }

  // Shutdown: wait for the source (bounded), restore the terminal, clear the box.
  const bool source_ended = co_await wait_for_source(state.source);
  raw->disable();
  display.clear();
  write_stderr("\nTallyglass stopped\n");
  if (!source_ended) end_without_source(std::nullopt, state.journal);
  co_return std::nullopt;
}

// loop_failure is the error of an exception that ended the run: "The main loop failed" over
// the exception's error (its whole chain when it carries an Error).
Error loop_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ErrorException& ex) {
    return Error::wrap("The main loop failed", ex.error());
  } catch (const std::exception& ex) {
    return Error::wrap("The main loop failed", Error(ex.what()));
  } catch (...) {
    return Error("The main loop failed");
  }
}

// with_source builds the source and runs it as a child task on a strand of its own, beside the
// loop, and runs the loop; on every way out of the loop (return or exception) the shutdown
// signal is raised and the source waited for, kSourceStopWait at most.
awaitable<std::optional<Error>> with_source(const Config& config, const StartupPlan& plan,
                                            std::shared_ptr<JournalFile> journal,
                                            TerminalDisplay& display, ResizeWatch& resized,
                                            asio::any_io_executor source_executor,
                                            EventSender sender, EventReceiver& receiver,
                                            const ShutdownWriter& writer, ShutdownReader reader) {
  // The journal (when one was opened at start-up) is written to until the source has ended,
  // then closed, which writes what is left.
  struct CloseJournal {
    std::shared_ptr<JournalFile>& journal;
    ~CloseJournal() {
      if (journal) journal->close();
    }
  } close_journal{journal};
  SourceSettings settings = source_settings(plan, config, journal);
  // The source's creation (the broker's: connecting and logging in) is raced against the
  // shutdown signal, so that an interrupt while a peer is slow to answer ends the run at once:
  // the creation is cancelled then, and waited for as a running source is.
  using Built = Result<std::unique_ptr<AlertSource>>;
  auto creating = make_alert_source(std::move(settings));
  auto creation = ChildTask<Built>::spawn(source_executor, std::move(creating),
                                          "Failed to create the alert source");
  ShutdownReader interrupted = writer.subscribe();
  co_await (creation.wait() || wait_until_raised(interrupted));
  if (!creation.done()) {
    write_stderr("\nTallyglass stopped\n");
    creation.cancel();
    if (!co_await wait_for_source(creation)) end_without_source(std::nullopt, journal.get());
    co_return std::nullopt;
  }
  auto built = creation.take();
  if (!built) co_return built.error();

  auto source = ChildTask<Result<void>>::spawn(
      source_executor, run_alert_source(std::move(*built), std::move(sender), std::move(reader)));
  auto loop = main_loop(LoopState{.display = display,
                                  .resized = resized,
                                  .receiver = receiver,
                                  .writer = writer,
                                  .source = source,
                                  .period = redraw_period(config.display.update_interval_ms),
                                  .pause_key = config.display.pause_key,
                                  .journal = journal.get()});
  std::optional<Error> outcome;
  std::exception_ptr thrown;
  try {
    outcome = co_await std::move(loop);
  } catch (...) {
    thrown = std::current_exception();
  }
  // The loop's own ways out have waited for the source already; an exception has not.
  writer.raise();
  co_await asio::this_coro::reset_cancellation_state();
  if (!co_await wait_for_source(source)) {
    end_without_source(thrown ? std::optional<Error>(loop_failure(thrown)) : outcome, journal.get());
  }
  if (thrown) std::rethrow_exception(thrown);
  if (auto end = source.take(); !end) {
    spdlog::error("The alert source failed: {}", end.error().full_text());
    // A source that cannot go on (the broker's queue setup) ends the program with its report
    // and status 1, after the terminal has been restored.
    if (!outcome) outcome = end.error();
  }
  co_return outcome;
}

// run_main is the start-up of the run, the loop and the shutdown sequence.
awaitable<std::optional<Error>> run_main(Config config, StartupPlan plan,
                                         std::shared_ptr<JournalFile> journal,
                                         asio::any_io_executor source_executor) {
  auto ex = co_await asio::this_coro::executor;

  TerminalDisplay display(config);
  // Standard output that is not a terminal (a file, a pipe) gets each row and news item once as
  // a line of text, instead of a box redrawn in place on every tick.
  display.set_line_output(::isatty(STDOUT_FILENO) == 0);
  display.set_note_colour(colour_wanted());  // NO_COLOR leaves the footer's notes plain
  if (journal) display.follow_journal([journal] { return journal->turned_off(); });
  ResizeWatch resized;  // from here on, a resized window is noticed before the next frame
  display.set_terminal_size(window_size(STDOUT_FILENO));
  display.print_header();

  auto [sender, receiver] = make_event_channel(ex);
  auto [writer, reader] = make_shutdown_signal(ex);

  // Every task of the run ends before the run does, so that nothing is left for the runtime
  // to tear down: the watcher is cancelled and joined on the way out.
  auto interrupts = std::make_shared<asio::signal_set>(ex);
  // On a strand of its own: a main loop kept busy by a flood of events never holds it up.
  auto watcher = ChildTask<void>::spawn(make_own_strand(ex), run_watcher(interrupts, writer));
  auto stop_watcher = [interrupts](const ChildTask<void>&) {
    boost::system::error_code ignored;
    interrupts->cancel(ignored);
  };
  auto run = with_source(config, plan, std::move(journal), display, resized,
                         std::move(source_executor), std::move(sender), receiver, writer,
                         std::move(reader));
  co_return co_await run_then_join(watcher, std::move(run), stop_watcher);
}

// The threads that run the io_context (fewer on a machine with one core).
constexpr unsigned kRunThreads = 2;

}  // namespace

std::optional<Error> run_program(Config config, StartupPlan plan, std::shared_ptr<JournalFile> journal) {
  asio::io_context io;
  std::optional<Error> outcome;
  // The main loop (the display) runs on a strand, and the source on a strand of its own beside
  // it: decoding and crypto never wait for a frame to be drawn.
  asio::co_spawn(asio::make_strand(io),
                 run_main(std::move(config), std::move(plan), std::move(journal), asio::make_strand(io)),
                 [&](std::exception_ptr e, std::optional<Error> result) {
                   if (e) {
                     outcome = loop_failure(e);
                   } else {
                     outcome = std::move(result);
                   }
                   // The run is over: nothing left running (a source task that did not end in
                   // time) may keep the program alive.
                   io.stop();
                 });
  // Two threads: the main loop's strand and the source's each have one to run on. More would
  // find nothing to run beside them, yet every hand-over between the two strands would wake
  // an idle thread to take it, which costs more than the work itself (a third of the CPU at a
  // thousand alerts a second on a machine with many cores).
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kRunThreads);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return outcome;
}

}  // namespace tallyglass
