// quic_client.h: QuicClientConnection, one QUIC client connection (ngtcp2 with GnuTLS) driven by
// Boost.Asio, behind an interface that names neither library.
//
// Everything of one connection happens on one strand: the caller creates the connection on a
// strand, runs `drive()` there for the life of the connection and makes every other call from
// coroutines on the same strand. There is no thread of its own and no lock.
//
//   auto strand = boost::asio::make_strand(io);
//   // inside a coroutine on `strand`:
//   auto created = tallyglass::QuicClientConnection::create(strand, {.remote = endpoint,
//       .server_name = "127.0.0.1", .alpn = "quorvanta-alerts"});   // Result<...>
//   auto& conn = **created;
//   co_await (conn.drive() || my_session(conn));   // drive ends only when cancelled
//
//   // my_session: wait for the handshake, then use the streams
//   while (!conn.established() && !conn.failure()) co_await conn.wait_change();
//   conn.open_control_stream();  conn.write_control("hello\n");   // each a Result<void>
//   auto id = conn.take_uni_stream();            // the server's streams in the order opened
//   auto view = conn.peek(*id);  conn.consume(*id, 4);  conn.discard(*id);
//   conn.close(0, "shutdown");                   // sends the close at once
//
// Transport settings (kQuicTransport below) are chosen here, in one place. Received stream data
// is held until the caller consumes it, and its credit (bytes and streams) is handed back only
// as the caller consumes or discards it: the server can send no byte beyond the credit it was
// given, so the bytes held across all streams never exceed the connection window, however many
// streams the server opens. Data dropped on arrival (a discarded stream, the control stream once
// its reading has stopped) gives its credit back at once. A server stream is released in the
// library as soon as it ends, and here once it has ended and the caller has discarded it, so a
// long session does not grow with the number of messages. Bytes written on the control stream
// and not yet acknowledged are bounded too (max_control_backlog, or one write's size when that
// one write is larger): a server that stops taking them gets a refusal rather than an ever
// longer queue.
#pragma once

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallyglass {

// QuicTransport holds the transport settings this program uses for QUIC. The library leaves
// stream and flow-control limits at zero; these are the defaults a general-purpose QUIC stack
// ships with, and enough for a 1,000,000-byte message on one stream.
struct QuicTransport {
  // A server that sends nothing for this long is taken to be gone: the connection fails with
  // the idle timeout, and the source shows it disconnected and connects again. A server that
  // was killed, or a path that drops everything, tells the client nothing (no close arrives,
  // and a relay or firewall in between keeps any ICMP error away), so this bounds how long a
  // stale "connected" can be shown. The library uses the smaller of this and the server's own
  // idle timeout, but never less than three probe timeouts (on a path with a round trip below
  // about a second that is well under 10 s).
  std::chrono::milliseconds idle_timeout{10'000};
  // When nothing has been sent or received for this long, a PING: the server acknowledges it
  // within its acknowledgement delay (25 ms unless it says otherwise) and a round trip, so a
  // healthy connection hears from a quiet server at least every 2.5 s and a round trip, four
  // times within the idle timeout, and a quiet market never drops it (nor loses the alerts of
  // the reconnect). A lost PING or acknowledgement is sent again by loss recovery after a
  // probe timeout, long before the next keep-alive is due. The cost is a packet of some 50
  // bytes each way per 2.5 s of silence. Against a server whose idle timeout is shorter than
  // ours, the PINGs come at a quarter of that one instead, once the handshake has told it.
  std::chrono::milliseconds keep_alive{2'500};
  // Concurrent server streams: above any burst a server may push without waiting for credit
  // (some do not wait, and fail the stream past the limit).
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_window_uni = 1024 * 1024;            // a taken server stream (one message)
  // A server stream gets this much credit until it is taken, the rest of stream_window_uni then
  // (a typical message fits in it whole). The streams waiting their turn can so hold no more
  // than max_streams_uni times this (4 MiB) of the connection window: whatever order a server
  // sends its streams in, and however long a stream is awaited while later ones arrive, the
  // stream being read always finds connection credit for the rest of its message.
  std::uint64_t stream_window_uni_waiting = 16 * 1024;
  // Streams reset before any of their bytes arrived, ahead of the stream awaited: how many are
  // kept track of (to pass over them in their turn), at most; past it the connection fails.
  // Each takes a stream id and the library hands it straight back, so the streams waiting with
  // data stay within max_streams_uni however many there are, and only this record grows (while
  // the stream awaited does not come) as long as a server goes on resetting.
  std::uint64_t max_streams_reset_ahead = 4096;
  std::uint64_t stream_window_bidi = 64 * 1024;             // the control stream
  // All streams together: what the connection holds unconsumed never exceeds it. At least twice
  // max_streams_uni * stream_window_uni_waiting + stream_window_uni + stream_window_bidi: the
  // library announces credit handed back only in steps of half the window, so that sum must
  // fit in the half the server is sure to have.
  std::uint64_t connection_window = 16ull * 1024 * 1024;
  // Bytes written on the control stream and not yet acknowledged by the server, at most; a
  // write beyond it is refused (a server that takes no more answers cannot queue them here).
  std::size_t max_control_backlog = 4096;
  std::chrono::milliseconds handshake_timeout{10'000};
  // The UDP socket's receive buffer (not a QUIC setting): room for about 3,000 full datagrams.
  std::size_t socket_receive_buffer = 4 * 1024 * 1024;
};
inline constexpr QuicTransport kQuicTransport{};
static_assert(4 * kQuicTransport.keep_alive <= kQuicTransport.idle_timeout,
              "a quiet connection must be answered several times within the idle timeout");
static_assert(2 * (kQuicTransport.max_streams_uni * kQuicTransport.stream_window_uni_waiting +
                   kQuicTransport.stream_window_uni + kQuicTransport.stream_window_bidi) <=
                  kQuicTransport.connection_window,
              "the stream being read must always find connection credit");

struct QuicClientOptions {
  boost::asio::ip::udp::endpoint remote;
  // server_name is what the certificate must be valid for: a host name (also sent for server
  // name indication) or an IP address (checked against the certificate's IP entries, no SNI).
  std::string server_name;
  std::string alpn;  // the one application protocol offered
  QuicTransport transport = kQuicTransport;
};

// QuicStreamView is what has arrived on a stream and not yet been consumed.
struct QuicStreamView {
  std::string_view data;
  bool finished = false;  // the peer ended the stream after `data`
  // When the stream can give no more than `data` for another reason (reset by the peer, the
  // connection failed), why; nothing otherwise.
  std::optional<Error> error;
};

class QuicClientConnection {
 public:
  // create binds a UDP socket to 0.0.0.0:0, connects it to the remote, sets up TLS and QUIC
  // and queues the first packet (sent once drive() runs). Returns the connection, or the
  // error of the step that failed. `strand` is the strand every call is made on.
  [[nodiscard]] static Result<std::unique_ptr<QuicClientConnection>> create(
      boost::asio::any_io_executor strand, QuicClientOptions options);

  ~QuicClientConnection();
  QuicClientConnection(const QuicClientConnection&) = delete;
  QuicClientConnection& operator=(const QuicClientConnection&) = delete;

  // drive receives and sends packets and runs the connection's timers until it is cancelled;
  // it never ends by itself (a failed connection only records its failure).
  boost::asio::awaitable<void> drive();

  // wait_change completes when the connection's state may have changed since the last
  // wait_change completed: handshake, data, streams, failure. A change while nobody waits
  // completes the next wait at once, so it may be raced (cancelled by whatever completes
  // first) at any point without losing a wake-up. Only one coroutine waits at a time.
  boost::asio::awaitable<void> wait_change();

  // established is true once the handshake is confirmed.
  bool established() const;
  // failure is what ended the connection, once it has ended (not set by close()).
  const std::optional<Error>& failure() const;
  // remote is the address connected to.
  const boost::asio::ip::udp::endpoint& remote() const;

  // open_control_stream opens the one bidirectional stream, or says why it cannot.
  [[nodiscard]] Result<void> open_control_stream();
  // write_control queues bytes on the control stream and sends what it can at once. It refuses
  // (queues nothing, fails with "control stream blocked by the server: N bytes not taken") a
  // write that would take control_backlog() above max_control_backlog; a write into an empty
  // backlog is always taken, so that no line is refused for its size alone. Fails too when the
  // connection has failed (its failure) or is closed.
  [[nodiscard]] Result<void> write_control(std::string_view bytes);
  // control_backlog counts the bytes written on the control stream that the server has not yet
  // acknowledged: queued, or sent and in flight.
  std::size_t control_backlog() const;
  // control_room is true when write_control would take `bytes` for their size: the backlog is
  // empty, or they fit under max_control_backlog. The room grows as the server acknowledges.
  [[nodiscard]] bool control_room(std::size_t bytes) const;
  // stop_reading_control drops what the control stream holds and whatever comes on it later,
  // handing the credit back at once: for when its answers have all been read, so that stray
  // bytes a server sends there never tie up the connection window. peek shows it empty after.
  void stop_reading_control();
  // control_stream_id is the control stream's id (after open_control_stream).
  std::int64_t control_stream_id() const;

  // take_uni_stream hands over the server's streams in the order of their ids, the order the
  // server opened them, and grants each its full stream window as it is taken. The next one is
  // handed over only once it has arrived, however many after it have (complete or not): none
  // until then. One reset before any of its bytes arrived is passed over, and so is one given
  // up with pass_over_uni_stream.
  std::optional<std::int64_t> take_uni_stream();
  // awaited_uni_stream is the id take_uni_stream waits for while streams the server opened
  // after it have arrived and wait behind it; nothing when none waits or it is there.
  std::optional<std::int64_t> awaited_uni_stream() const;
  // pass_over_uni_stream gives up the stream take_uni_stream waits for, so that the ones after
  // it are handed over. Should it come after all, what it brings is dropped (its credit handed
  // back) and the server is asked to stop sending on it, with `app_error_code`.
  void pass_over_uni_stream(std::uint64_t app_error_code);
  // peek shows what a stream holds (the control stream or a taken server stream).
  QuicStreamView peek(std::int64_t stream_id) const;
  // consume drops the first `bytes` of what peek showed; their credit (stream and connection)
  // goes back with flush().
  void consume(std::int64_t stream_id, std::size_t bytes);
  // discard drops a taken server stream: what it holds and whatever still comes on it, handing
  // the credit of every dropped byte back.
  void discard(std::int64_t stream_id);
  // reset_stream gives a taken server stream up before its end: the server is asked to stop
  // sending on it (which a QUIC server answers by resetting it) and the stream is discarded.
  // Every byte of it, held or still in flight, gives its connection credit back; the stream's
  // slot comes back once the server's reset arrives.
  void reset_stream(std::int64_t stream_id, std::uint64_t app_error_code);
  // flush sends what is due (credit, acknowledgements); call it before waiting for a change.
  void flush();

  // close sends the connection close with an application error code and reason at once; the
  // connection is over afterwards.
  void close(std::uint64_t app_error_code, std::string_view reason);

  // open_uni_streams counts the server streams the connection still keeps (taken or not);
  // bounded by the stream limit whatever the length of the session.
  std::size_t open_uni_streams() const;
  // arrived_uni_streams counts the server streams that have arrived on this connection.
  std::uint64_t arrived_uni_streams() const;
  // library_streams counts the server streams the QUIC library itself still keeps.
  std::size_t library_streams() const;
  // buffered_bytes counts the received bytes held for the caller and not yet consumed, over
  // every stream; never more than the connection window.
  std::size_t buffered_bytes() const;

  struct Impl;

 private:
  explicit QuicClientConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglass
