#include "sources/quic_consumer.h"

#include "base/message_limit.h"
#include "base/utf8.h"
#include "sources/detail/line_reader.h"
#include "sources/event_batch.h"
#include "sources/message_events.h"
#include "sources/quic_client.h"
#include "sources/quic_url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The bounds of one connection's waits (see quic_consumer.h).
struct Timing {
  std::chrono::steady_clock::duration pong_wait;
  std::chrono::steady_clock::duration stall_limit;
};

// wait hands over the batch's events and sends what is due, then waits for a change of the
// connection or a raised signal.
asio::awaitable<void> wait(QuicClientConnection& conn, ShutdownReader& signal, EventBatch* batch) {
  if (batch != nullptr) {
    co_await batch->send(signal);
    if (signal.is_raised()) co_return;
  }
  conn.flush();
  co_await (wait_until_raised(signal) || conn.wait_change());
}

// StreamRead is how reading a message's bytes ended: all of them read, the stream ended (or
// can give no more) or the signal was raised first, or no byte came within the stall limit.
enum class StreamRead { Done, Ended, Stalled };

// read_exact copies the next `size` bytes of a stream into `dest`. Each byte that arrives
// gives the stream another `stall_limit` for the next one.
asio::awaitable<StreamRead> read_exact(QuicClientConnection& conn, std::int64_t stream_id,
                                       char* dest, std::size_t size, ShutdownReader& signal,
                                       EventBatch& batch,
                                       std::chrono::steady_clock::duration stall_limit) {
  std::size_t got = 0;
  auto last_progress = std::chrono::steady_clock::now();
  std::optional<asio::steady_timer> stall;  // made at the first wait: most reads never wait
  for (;;) {
    QuicStreamView view = conn.peek(stream_id);
    const bool no_more = view.finished || view.error.has_value();
    std::size_t take = std::min(size - got, view.data.size());
    if (take > 0) {
      std::memcpy(dest + got, view.data.data(), take);
      last_progress = std::chrono::steady_clock::now();
    }
    conn.consume(stream_id, take);
    got += take;
    if (got == size) co_return StreamRead::Done;
    if (no_more) co_return StreamRead::Ended;
    co_await batch.send(signal);
    if (signal.is_raised()) co_return StreamRead::Ended;
    if (std::chrono::steady_clock::now() - last_progress >= stall_limit) {
      co_return StreamRead::Stalled;
    }
    if (!stall) stall.emplace(co_await asio::this_coro::executor);
    stall->expires_at(last_progress + stall_limit);
    conn.flush();
    co_await (wait_until_raised(signal) || conn.wait_change() || stall->async_wait(kTuple));
    if (signal.is_raised()) co_return StreamRead::Ended;
  }
}

// describe_limit writes a time bound as whole seconds ("10s"), or milliseconds when it is not
// a whole number of seconds.
std::string describe_limit(std::chrono::steady_clock::duration limit) {
  if (limit % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// warn_stalled says that a stream is given up for want of data; give_up_stalled gives up a
// stream whose message stopped coming, so that the streams behind it are read.
void warn_stalled(std::int64_t stream_id, std::chrono::steady_clock::duration stall_limit) {
  spdlog::warn("QUIC alert: stream {} stalled: no data for {}, resetting it", stream_id,
               describe_limit(stall_limit));
}

void give_up_stalled(QuicClientConnection& conn, std::int64_t stream_id,
                     std::chrono::steady_clock::duration stall_limit) {
  warn_stalled(stream_id, stall_limit);
  conn.reset_stream(stream_id, kQuicStalledStreamCode);
}

enum class Room { Made, Shutdown, TimedOut };

// wait_for_control_room waits until the control stream has room for `bytes` (the server
// acknowledges what it holds), the signal is raised or `limit` passes. Nothing else is read
// meanwhile; the events taken so far are handed over first, so that none waits behind it.
asio::awaitable<Room> wait_for_control_room(QuicClientConnection& conn, std::size_t bytes,
                                            ShutdownReader& signal, EventBatch& batch,
                                            std::chrono::steady_clock::duration limit) {
  if (conn.control_room(bytes) || conn.failure()) co_return Room::Made;
  co_await batch.send(signal);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (;;) {
    if (signal.is_raised()) co_return Room::Shutdown;
    // A failed connection takes no write; its failure shows at the next wait.
    if (conn.control_room(bytes) || conn.failure()) co_return Room::Made;
    conn.flush();
    auto first = co_await (wait_until_raised(signal) || conn.wait_change() ||
                           deadline.async_wait(kTuple));
    if (first.index() == 2) co_return Room::TimedOut;
  }
}

// Reads the one message of a server stream and acts on it. The stream is discarded afterwards,
// whatever else it holds. A message cut short, or left unread for the signal, is passed over:
// the caller looks at the signal next. One that stops coming (no byte within the stall limit)
// has its stream reset and is passed over too. Fails only when a pong finds no room within
// `pong_wait` because the server takes none: the refusal, which ends the connection.
asio::awaitable<Result<void>> read_message(QuicClientConnection& conn, std::int64_t stream_id,
                                           EventBatch& batch, ShutdownReader& signal,
                                           MessageJournal* journal, Timing timing) {
  struct DiscardOnExit {
    QuicClientConnection& conn;
    std::int64_t id;
    ~DiscardOnExit() { conn.discard(id); }
  } discard_on_exit{conn, stream_id};

  std::array<char, 4> header{};
  switch (co_await read_exact(conn, stream_id, header.data(), header.size(), signal, batch,
                              timing.stall_limit)) {
    case StreamRead::Done: break;
    case StreamRead::Ended: co_return Result<void>{};
    case StreamRead::Stalled:
      give_up_stalled(conn, stream_id, timing.stall_limit);
      co_return Result<void>{};
  }
  std::uint32_t size = 0;
  for (char byte : header) size = (size << 8) | static_cast<std::uint8_t>(byte);
  if (size > kMaxMessageBytes) {
    spdlog::warn("QUIC alert: payload too large: {} bytes", size);
    co_return Result<void>{};
  }
  // Usually the whole payload has arrived with its header: it is read where it lies. Otherwise
  // it is gathered into a buffer of its own, allocated only after the length has been checked.
  std::string gathered;
  std::string_view payload = conn.peek(stream_id).data;
  const bool in_place = payload.size() >= size;
  if (in_place) {
    payload = payload.substr(0, size);
  } else {
    gathered.resize(size);
    switch (co_await read_exact(conn, stream_id, gathered.data(), size, signal, batch,
                                timing.stall_limit)) {
      case StreamRead::Done: break;
      case StreamRead::Ended: co_return Result<void>{};
      case StreamRead::Stalled:
        give_up_stalled(conn, stream_id, timing.stall_limit);
        co_return Result<void>{};
    }
    payload = gathered;
  }

  if (auto checked = check_utf8(payload); !checked) {
    spdlog::debug("QUIC alert: invalid UTF-8: {}", checked.error().full_text());
  } else {
    // Decoded, logged and turned into its event as the WebSocket source does; peer text in a
    // log line is quoted by its first KiB and its size.
    if (handle_server_text(payload, batch.events(), kQuicMessageLines, journal) ==
        MessageReply::Pong) {
      // The pong waits for room on the control stream (alert_source.h), at most pong_wait; a
      // server that takes none of them then has its connection given up, and the write, still
      // without room, is refused with the reason. Any other failure to answer is ignored: a
      // broken connection shows itself on the next wait.
      const Room room =
          co_await wait_for_control_room(conn, kQuicPongLine.size(), signal, batch,
                                         timing.pong_wait);
      if (room != Room::Shutdown) {
        auto written = conn.write_control(kQuicPongLine);
        if (room == Room::TimedOut && !written && !conn.failure()) {
          spdlog::warn("QUIC alert: control stream blocked by the server, closing the connection");
          if (in_place) conn.consume(stream_id, size);
          co_return written.error();
        }
      }
    }
  }
  // Consumed only now: the payload read in place lies in the stream's buffer until then.
  if (in_place) conn.consume(stream_id, size);
  co_return Result<void>{};
}

// read_line reads one line from the connection's control stream: the line, or nothing when
// the shutdown signal was raised first. Fails with "read_line failed: ..." when the stream
// ends or breaks before the line feed, "Response too large" past kMaxQuicLine bytes, or the
// UTF-8 error of a line that is not well-formed.
asio::awaitable<Result<std::optional<std::string>>> read_line(QuicClientConnection& conn,
                                                              ShutdownReader& signal) {
  const std::int64_t id = conn.control_stream_id();
  detail::LineReader reader(kMaxQuicLine);
  for (;;) {
    QuicStreamView view = conn.peek(id);
    const bool finished = view.finished;
    std::optional<Error> error = std::move(view.error);
    std::size_t used = 0;
    auto status = reader.feed(view.data, used);
    conn.consume(id, used);
    if (status == detail::LineReader::Status::Line) {
      if (auto checked = check_utf8(reader.line()); !checked) co_return checked.error();
      co_return std::optional<std::string>(std::move(reader.line()));
    }
    if (status == detail::LineReader::Status::TooLarge) co_return Error("Response too large");
    if (finished) co_return Error::wrap("read_line failed", Error("stream finished early"));
    if (error) co_return Error::wrap("read_line failed", std::move(*error));
    co_await wait(conn, signal, nullptr);
    if (signal.is_raised()) co_return std::optional<std::string>();
  }
}

Result<void> close_for_shutdown(QuicClientConnection& conn) {
  spdlog::info("QUIC alerts: shutdown signal");
  conn.close(0, "shutdown");
  return Result<void>{};
}

// One connection from the handshake on; runs beside the connection's drive().
asio::awaitable<Result<void>> session(QuicClientConnection& conn, std::string api_key,
                                          const EventSender& sender, ShutdownReader& signal,
                                          MessageJournal* journal, Timing timing) {
  // Declared before anything that may end the session, so its events always go out first.
  EventBatch batch(sender);
  // Any change of the signal ends a connection that is still being set up. The value is read
  // on every turn: a change that came just as the connection woke the race is not seen again.
  while (!conn.established()) {
    if (conn.failure()) co_return *conn.failure();
    if (signal.is_raised()) co_return Result<void>{};
    auto first = co_await (signal.changed() || conn.wait_change());
    if (first.index() == 0) co_return Result<void>{};
  }
  spdlog::info("QUIC alerts: connected to {}", format_socket_address(conn.remote()));

  if (auto opened = conn.open_control_stream(); !opened) co_return opened.error();
  if (auto written = conn.write_control(quic_auth_line(api_key)); !written) {
    co_return written.error();
  }
  auto answer = co_await read_line(conn, signal);
  if (!answer) co_return answer.error();
  if (!*answer) co_return close_for_shutdown(conn);
  const std::string& line = **answer;
  if (line.find("\"ok\"") == std::string::npos) {
    co_return Error(fmt::format("QUIC auth failed: {}", line));
  }
  // Nothing more is read from the control stream: what the server still sends there is
  // dropped as it comes, so it never holds the connection's flow-control window.
  conn.stop_reading_control();
  spdlog::info("QUIC alerts: authenticated");
  sender.send(AlertEvent{AlertEvent::Connected{}});

  // A stream the server opened and sends nothing on, while streams after it wait behind it,
  // holds them up no longer than a message that stops coming: the one awaited, since when.
  std::optional<std::int64_t> awaited;
  auto awaited_since = std::chrono::steady_clock::now();
  std::optional<asio::steady_timer> stall;
  for (;;) {
    if (signal.is_raised()) co_return close_for_shutdown(conn);
    if (auto stream_id = conn.take_uni_stream()) {
      auto read = co_await read_message(conn, *stream_id, batch, signal, journal, timing);
      if (!read) co_return read.error();
      // A long run is handed over in parts, so the first rows of a burst are not held back
      // until its end.
      if (batch.full()) co_await batch.send(signal);
      continue;
    }
    if (const auto& failure = conn.failure()) {
      spdlog::error("QUIC alert: uni stream accept error: {}", failure->full_text());
      co_return Error::wrap("QUIC uni stream error", *failure);
    }
    if (const auto blocking = conn.awaited_uni_stream(); blocking != awaited) {
      awaited = blocking;
      awaited_since = std::chrono::steady_clock::now();
    }
    if (!awaited) {
      co_await wait(conn, signal, &batch);
      continue;
    }
    if (std::chrono::steady_clock::now() - awaited_since >= timing.stall_limit) {
      warn_stalled(*awaited, timing.stall_limit);
      conn.pass_over_uni_stream(kQuicStalledStreamCode);
      awaited.reset();
      continue;
    }
    co_await batch.send(signal);
    if (signal.is_raised()) continue;
    if (!stall) stall.emplace(co_await asio::this_coro::executor);
    stall->expires_at(awaited_since + timing.stall_limit);
    conn.flush();
    co_await (wait_until_raised(signal) || conn.wait_change() || stall->async_wait(kTuple));
  }
}

// Resolves the URL's host; nullopt when the signal changed first.
asio::awaitable<std::optional<Result<QuicTarget>>> resolve(QuicAuthority authority,
                                                           ShutdownReader& signal) {
  if (authority.literal) {
    QuicTarget target{*authority.literal, std::move(authority.server_name)};
    co_return Result<QuicTarget>(std::move(target));
  }
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  const std::string port = std::to_string(authority.port);
  auto first = co_await (signal.changed() ||
                         resolver.async_resolve(authority.host, port, udp::resolver::flags(), kTuple));
  if (first.index() == 0) co_return std::nullopt;
  auto [ec, results] = std::get<1>(first);
  if (ec) co_return Result<QuicTarget>(resolution_failure(authority.host, ec.message()));
  if (results.empty()) co_return Result<QuicTarget>(no_addresses(authority.host));
  QuicTarget target{results.begin()->endpoint(), std::move(authority.server_name)};
  co_return Result<QuicTarget>(std::move(target));
}

asio::awaitable<Result<void>> run_on_strand(std::string url, std::string api_key,
                                                const EventSender& sender,
                                                ShutdownReader& signal, MessageJournal* journal,
                                                Timing timing) {
  auto split = split_quic_url(url);
  if (!split) co_return split.error();
  auto resolved = co_await resolve(std::move(*split), signal);
  if (!resolved) co_return Result<void>{};
  if (!*resolved) co_return resolved->error();
  QuicTarget& target = **resolved;

  // Built step by step: GCC 12 destroys the temporaries of an aggregate initialiser twice when
  // it stands in the same full expression as a co_await.
  auto executor = co_await asio::this_coro::executor;
  QuicClientOptions options;
  options.remote = target.address;
  options.server_name = target.server_name;
  options.alpn = std::string(kQuicAlpn);
  auto created = QuicClientConnection::create(executor, std::move(options));
  if (!created) co_return created.error();
  QuicClientConnection& conn = **created;

  auto ended = co_await (conn.drive() ||
                         session(conn, std::move(api_key), sender, signal, journal, timing));
  // A connection left for any other reason is closed too (no-op when already over).
  conn.close(0, "");
  if (ended.index() == 1) co_return std::get<1>(std::move(ended));
  co_return Error("QUIC connection ended unexpectedly");
}

}  // namespace

std::string quic_auth_line(std::string_view api_key) {
  std::string line = R"({"action":"auth","api_key":")";
  for (char c : api_key) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      case '\b': line += "\\b"; break;
      case '\f': line += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          line += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          line += c;
        }
    }
  }
  line += "\"}\n";
  return line;
}

asio::awaitable<Result<void>> QuicConsumer::connect_and_consume(EventSender& sender,
                                                                ShutdownReader& signal) {
  // The connection's packets, timers and streams are raced on the connection's strand.
  auto connection =
      run_on_strand(url_, api_key_.value_or(""), sender, signal, journal_.get(),
                    Timing{.pong_wait = pong_wait_, .stall_limit = stall_limit_});
  co_return co_await run_on_own_strand(std::move(connection));
}

asio::awaitable<Result<void>> QuicConsumer::run(EventSender sender, ShutdownReader signal) {
  co_return co_await run_connections(kQuicLifecycle, *this, sender, signal);
}

}  // namespace tallyglass
