#include "sources/quic_consumer.h"

#include "base/message_limit.h"
#include "sources/message_events.h"
#include "sources/quic_client.h"
#include "sources/quic_url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include <vector>

namespace tallyglass {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The most events held back while a run of messages is read.
constexpr std::size_t kEventBatch = 32;

// EventBatch holds the events of the messages taken since the source last waited. They go to
// the receiver together, before the next wait and when the session ends, so that the receiver
// is woken once per run of messages rather than once per message.
class EventBatch {
 public:
  explicit EventBatch(const EventSender& sender) : sender_(sender) {}
  // What is left when the session ends goes without waiting: one batch at most.
  ~EventBatch() { sender_.send_all(events_); }
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
  std::vector<AlertEvent>& events() { return events_; }

  // send hands the events over. While the event channel is full it waits, and nothing more is
  // read meanwhile: the streams' credit is not handed back, so QUIC's flow control holds the
  // server. A raised signal ends the wait (the events not yet queued stay here).
  asio::awaitable<void> send(ShutdownReader& signal) {
    if (events_.empty()) co_return;
    if (sender_.room() >= events_.size()) {
      sender_.send_all(events_);
      co_return;
    }
    co_await (wait_until_raised(signal) || sender_.send_all_when_room(events_));
  }

 private:
  const EventSender& sender_;
  std::vector<AlertEvent> events_;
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

enum class ReadOutcome { Complete, Failed, Shutdown, ControlBlocked };

// read_exact copies the next `size` bytes of a stream into `dest`.
asio::awaitable<ReadOutcome> read_exact(QuicClientConnection& conn, std::int64_t stream_id,
                                        char* dest, std::size_t size, ShutdownReader& signal,
                                        EventBatch& batch) {
  std::size_t got = 0;
  for (;;) {
    QuicStreamView view = conn.peek(stream_id);
    const bool no_more = view.finished || !view.error.empty();
    std::size_t take = std::min(size - got, view.data.size());
    if (take > 0) std::memcpy(dest + got, view.data.data(), take);
    conn.consume(stream_id, take);
    got += take;
    if (got == size) co_return ReadOutcome::Complete;
    if (no_more) co_return ReadOutcome::Failed;
    co_await wait(conn, signal, &batch);
    if (signal.is_raised()) co_return ReadOutcome::Shutdown;
  }
}

// Reads the one message of a server stream and acts on it. The stream is discarded afterwards,
// whatever else it holds.
// A pong the server left no room for ends the connection: ControlBlocked, with the refusal in
// `control_failure`.
asio::awaitable<ReadOutcome> read_message(QuicClientConnection& conn, std::int64_t stream_id,
                                          EventBatch& batch, ShutdownReader& signal,
                                          MessageJournal* journal,
                                          std::string& control_failure) {
  struct DiscardOnExit {
    QuicClientConnection& conn;
    std::int64_t id;
    ~DiscardOnExit() { conn.discard(id); }
  } discard_on_exit{conn, stream_id};

  std::array<char, 4> header{};
  auto outcome = co_await read_exact(conn, stream_id, header.data(), header.size(), signal, batch);
  if (outcome != ReadOutcome::Complete) co_return outcome;
  std::uint32_t size = 0;
  for (char byte : header) size = (size << 8) | static_cast<std::uint8_t>(byte);
  if (size > kMaxMessageBytes) {
    spdlog::warn("QUIC alert: payload too large: {} bytes", size);
    co_return ReadOutcome::Complete;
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
    outcome = co_await read_exact(conn, stream_id, gathered.data(), size, signal, batch);
    if (outcome != ReadOutcome::Complete) co_return outcome;
    payload = gathered;
  }

  if (auto error = utf8_error(payload)) {
    spdlog::debug("QUIC alert: invalid UTF-8: {}", *error);
  } else {
    // Decoded, logged and turned into its event as the WebSocket source does; peer text in a
    // log line is quoted by its first KiB and its size.
    if (handle_server_text(payload, batch.events(), kQuicMessageLines, journal) ==
        MessageReply::Pong) {
      // A failure to answer is ignored; a broken connection shows itself on the next wait. But
      // a server that takes none of the pongs would have them pile up here without end: once
      // the control stream holds more than its bound, the connection is given up.
      const bool blocked =
          conn.control_backlog() + kQuicPongLine.size() > kQuicTransport.max_control_backlog;
      auto refused = conn.write_control(kQuicPongLine);
      if (blocked && refused) {
        spdlog::warn("QUIC alert: control stream blocked by the server, closing the connection");
        if (in_place) conn.consume(stream_id, size);
        control_failure = std::move(*refused);
        co_return ReadOutcome::ControlBlocked;
      }
    }
  }
  // Consumed only now: the payload read in place lies in the stream's buffer until then.
  if (in_place) conn.consume(stream_id, size);
  co_return ReadOutcome::Complete;
}

Result<void> close_for_shutdown(QuicClientConnection& conn) {
  spdlog::info("QUIC alerts: shutdown signal");
  conn.close(0, "shutdown");
  return Result<void>{};
}

// One connection from the handshake on; runs beside the connection's drive().
asio::awaitable<Result<void>> session(QuicClientConnection& conn, std::string api_key,
                                          const EventSender& sender, ShutdownReader& signal,
                                          MessageJournal* journal) {
  // Declared before anything that may end the session, so its events always go out first.
  EventBatch batch(sender);
  // Any change of the signal ends a connection that is still being set up.
  while (!conn.established()) {
    if (conn.failure()) co_return Error(*conn.failure());
    auto first = co_await (signal.changed() || conn.wait_change());
    if (first.index() == 0) co_return Result<void>{};
  }
  spdlog::info("QUIC alerts: connected to {}", format_socket_address(conn.remote()));

  if (auto error = conn.open_control_stream()) co_return Error(*error);
  if (auto error = conn.write_control(quic_auth_line(api_key))) {
    co_return Error(*error);
  }
  ReadLineResult answer = co_await read_line(conn, signal);
  if (answer.kind == ReadLineResult::Kind::Shutdown) co_return close_for_shutdown(conn);
  if (answer.kind == ReadLineResult::Kind::Error) co_return Error(answer.text);
  if (answer.text.find("\"ok\"") == std::string::npos) {
    co_return Error(fmt::format("QUIC auth failed: {}", answer.text));
  }
  // Nothing more is read from the control stream: what the server still sends there is
  // dropped as it comes, so it never holds the connection's flow-control window.
  conn.stop_reading_control();
  spdlog::info("QUIC alerts: authenticated");
  sender.send(AlertEvent{AlertEvent::Connected{}});

  for (;;) {
    if (signal.is_raised()) co_return close_for_shutdown(conn);
    if (auto stream_id = conn.take_uni_stream()) {
      std::string control_failure;
      auto outcome = co_await read_message(conn, *stream_id, batch, signal, journal, control_failure);
      if (outcome == ReadOutcome::ControlBlocked) co_return Error(std::move(control_failure));
      // A long run is handed over in parts, so the first rows of a burst are not held back
      // until its end.
      if (batch.events().size() >= kEventBatch) co_await batch.send(signal);
      continue;
    }
    if (const auto& failure = conn.failure()) {
      spdlog::error("QUIC alert: uni stream accept error: {}", *failure);
      co_return Error(fmt::format("QUIC uni stream error: {}", *failure));
    }
    co_await wait(conn, signal, &batch);
  }
}

// Resolves the URL's host; nullopt when the signal changed first.
asio::awaitable<std::optional<std::variant<QuicTarget, std::string>>> resolve(
    QuicAuthority authority, ShutdownReader& signal) {
  if (authority.literal) {
    co_return QuicTarget{*authority.literal, std::move(authority.server_name)};
  }
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  const std::string port = std::to_string(authority.port);
  auto first = co_await (signal.changed() ||
                         resolver.async_resolve(authority.host, port, udp::resolver::flags(), kTuple));
  if (first.index() == 0) co_return std::nullopt;
  auto [ec, results] = std::get<1>(first);
  if (ec) co_return resolution_failure(authority.host, ec.message());
  if (results.empty()) co_return no_addresses(authority.host);
  co_return QuicTarget{results.begin()->endpoint(), std::move(authority.server_name)};
}

asio::awaitable<Result<void>> run_on_strand(std::string url, std::string api_key,
                                                const EventSender& sender,
                                                ShutdownReader& signal, MessageJournal* journal) {
  auto split = split_quic_url(url);
  if (auto* error = std::get_if<std::string>(&split)) co_return Error(*error);
  auto resolved = co_await resolve(std::get<QuicAuthority>(std::move(split)), signal);
  if (!resolved) co_return Result<void>{};
  if (auto* error = std::get_if<std::string>(&*resolved)) {
    co_return Error(*error);
  }
  auto& target = std::get<QuicTarget>(*resolved);

  // Built step by step: GCC 12 destroys the temporaries of an aggregate initialiser twice when
  // it stands in the same full expression as a co_await.
  auto executor = co_await asio::this_coro::executor;
  QuicClientOptions options;
  options.remote = target.address;
  options.server_name = target.server_name;
  options.alpn = std::string(kQuicAlpn);
  auto created = QuicClientConnection::create(executor, std::move(options));
  if (auto* error = std::get_if<std::string>(&created)) co_return Error(*error);
  auto& conn = *std::get<0>(created);

  auto ended = co_await (conn.drive() || session(conn, std::move(api_key), sender, signal, journal));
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

LineReader::Status LineReader::feed(std::string_view input, std::size_t& used) {
  used = 0;
  for (char c : input) {
    ++used;
    if (c == '\n') return Status::Line;
    line_.push_back(c);
    if (line_.size() > kMaxQuicLine) return Status::TooLarge;
  }
  return Status::NeedMore;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII, the bulk of a message, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof(word));
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid UTF-8 byte {:#04x} at index {}", lead, i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return fmt::format("incomplete UTF-8 sequence at index {}", i);
      unsigned char next = bytes[i + k];
      unsigned char lo = k == 1 ? low : 0x80;
      unsigned char hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) {
        return fmt::format("invalid UTF-8 sequence of {} bytes at index {}", length, i);
      }
    }
    i += length;
  }
  return std::nullopt;
}

asio::awaitable<ReadLineResult> read_line(QuicClientConnection& conn, ShutdownReader& signal) {
  const std::int64_t id = conn.control_stream_id();
  LineReader reader;
  for (;;) {
    QuicStreamView view = conn.peek(id);
    const bool finished = view.finished;
    std::string error = view.error;
    std::size_t used = 0;
    auto status = reader.feed(view.data, used);
    conn.consume(id, used);
    if (status == LineReader::Status::Line) {
      if (auto bad = utf8_error(reader.line())) co_return ReadLineResult{ReadLineResult::Kind::Error, *bad};
      co_return ReadLineResult{ReadLineResult::Kind::Line, std::move(reader.line())};
    }
    if (status == LineReader::Status::TooLarge) {
      co_return ReadLineResult{ReadLineResult::Kind::Error, "Response too large"};
    }
    if (finished) {
      co_return ReadLineResult{ReadLineResult::Kind::Error,
                               "read_line failed: stream finished early"};
    }
    if (!error.empty()) {
      co_return ReadLineResult{ReadLineResult::Kind::Error,
                               fmt::format("read_line failed: {}", error)};
    }
    co_await wait(conn, signal, nullptr);
    if (signal.is_raised()) co_return ReadLineResult{ReadLineResult::Kind::Shutdown, {}};
  }
}

asio::awaitable<Result<void>> QuicConsumer::connect_and_consume(EventSender& sender,
                                                                    ShutdownReader& signal) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(url_, api_key_.value_or(""), sender, signal, journal_.get()),
                                    use_awaitable);
}

asio::awaitable<Result<void>> QuicConsumer::run(EventSender sender, ShutdownReader signal) {
  ConnectOnce connect_once = [this, &sender, &signal]() {
    return connect_and_consume(sender, signal);
  };
  OnFailure on_failure = [&sender](const Error&) {
    sender.send(AlertEvent{AlertEvent::Disconnected{}});
  };
  co_return co_await run_source_lifecycle(kQuicLifecycle, signal, connect_once, on_failure);
}

}  // namespace tallyglass
