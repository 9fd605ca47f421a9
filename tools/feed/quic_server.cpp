// The only translation unit of the feed that includes ngtcp2 and GnuTLS. What it shares with
// the QUIC client (handle owners, trampolines, crypto callbacks, the packet writing loop) is in
// sources/detail/quic_glue.h.
#include "tools/feed/quic_server.h"

#include "base/send_buffer.h"
#include "sources/detail/quic_glue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tallyglass::feed {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using detail::quic_now;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCidLength = 18;
// Bytes a connection may hold queued and unacknowledged before a send waits.
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;
// Packets sent together in one call with segmentation offload, within one datagram's size.
constexpr std::size_t kBurstPackets = 64;
constexpr std::size_t kMaxBurstBytes = 65000;
// The largest packet to a client on a loopback address. The loopback device carries datagrams of
// up to 64 KiB and no network lies between, so there is no path size to discover: packets ten
// times the usual size cost a tenth of the per-packet work, and four still fit in one burst.
// To any other address the library's size (1,452 bytes, with its path discovery) stays.
constexpr std::size_t kLoopbackPacket = 16000;
// Stateless resets: the largest one sent (a reset is always shorter than the packet it
// answers, so two endpoints can never go on resetting each other), and how many go out per
// second at most, so that a flood of stray packets costs little.
constexpr std::size_t kMaxResetSize = 43;
constexpr int kMaxResetsPerSecond = 100;

std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// random_bytes fills `dest`; a generator that fails leaves what was there (connection IDs and
// the secret are then less random, and nothing else changes).
void random_bytes(std::uint8_t* dest, std::size_t size) {
  (void)detail::quic_random(dest, size);
}

std::string describe_close(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  const char* kind =
      cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
  return fmt::format("{} code {}, reason \"{}\"", kind, cc.error_code, reason);
}

// A condition for coroutines on one strand: waiters sleep on a timer that notify() cancels.
// Checking the state and starting the wait happen without a handler in between, so no
// notification is missed.
struct Condition {
  explicit Condition(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer.async_wait(kTuple); }
  void notify() { timer.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer timer;
};

}  // namespace

struct Connection;

struct QuicFeedServer::State : std::enable_shared_from_this<QuicFeedServer::State> {
  State(asio::any_io_executor ex, QuicServerOptions opts, QuicSessionScript s, QuicPeerObserver o)
      : strand(asio::make_strand(ex)), socket(strand), options(std::move(opts)),
        script(std::move(s)), observer(std::move(o)) {}

  asio::awaitable<void> receive_loop();
  void dispatch(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t received,
                            const udp::endpoint& to);
  void send_to(const std::uint8_t* data, std::size_t size, const udp::endpoint& to) {
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(data, size), to, 0, ignored);
  }
  void observe(QuicPeerEvent::Kind kind, std::string text) {
    if (observer) observer(QuicPeerEvent{kind, std::move(text)});
  }

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  QuicServerOptions options;
  QuicSessionScript script;
  QuicPeerObserver observer;
  detail::GnutlsCertificateHandle cred;  // outlives the connections' sessions (they hold State)
  std::array<std::uint8_t, 32> secret{};  // of the Retry tokens: new with every start
  // Of the stateless reset tokens: derived from the private key, so that a server restarted
  // with the same key can tell the clients of its earlier run that their connections are gone.
  std::array<std::uint8_t, 32> reset_secret{};
  // The resets sent in the current second (from reset_second on).
  int resets_sent = 0;
  asio::steady_timer::time_point reset_second{};
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopped = false;
  bool segmentation = true;  // UDP segmentation offload works; cleared on its first failure
  std::array<std::uint8_t, detail::kQuicDatagramSize> rx{};
  // Connections that took in packets during the current receive batch: each writes once after
  // the batch, so that one packet acknowledges all it read.
  std::vector<std::shared_ptr<Connection>> write_due;
};

using State = QuicFeedServer::State;

struct OutStream {
  // Queued, or sent and not yet acknowledged: the library sends lost bytes again from there.
  SendBuffer data;
  bool fin = false;           // end the stream after data
  bool fin_sent = false;
};

struct Connection : QuicSession, std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<State> s, udp::endpoint r)
      : state(std::move(s)), remote(std::move(r)),
        timer(state->strand, asio::steady_timer::time_point::max()), changed(state->strand) {
  }

  std::optional<std::string> start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid);
  void read(const std::uint8_t* data, std::size_t size);
  void write_packets();
  void add_to_burst(std::size_t size);
  void schedule_write();
  void send_burst();
  void send_close(const ngtcp2_connection_close_error& cc);
  void end(std::string why);
  asio::awaitable<void> run();
  asio::awaitable<void> timer_loop();
  ngtcp2_path path() { return detail::quic_path(local_addr, remote); }

  // callbacks (called through detail::QuicTrampolines)
  int on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_handshake_completed();
  int on_stream_open(std::int64_t stream_id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                          std::size_t size);
  int on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                  std::uint64_t size);
  int on_stream_close(std::int64_t stream_id);
  int on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code);
  int on_extend_max_local_streams_uni();
  // Bytes held by all streams together, kept up to date as they change (a sender checks it for
  // every message, and a fast sender has thousands of streams in flight).
  std::size_t buffered() const { return held_total; }
  void append(OutStream& out, std::string_view header, std::string_view body) {
    out.data.append({header, body});
    held_total += header.size() + body.size();
  }
  void acknowledge(OutStream& out, std::uint64_t offset) {
    const std::size_t before = out.data.held();
    out.data.acknowledge(offset);
    held_total -= before - out.data.held();
  }
  void forget(std::int64_t stream_id) {
    auto it = outgoing.find(stream_id);
    if (it == outgoing.end()) return;
    held_total -= it->second.data.held();
    outgoing.erase(it);
  }

  // QuicSession
  asio::awaitable<std::optional<std::string>> read_line() override;
  asio::awaitable<bool> send_control(std::string_view bytes, bool finish) override;
  void grant_control(std::uint64_t bytes) override;
  asio::awaitable<bool> send_message(std::string_view payload) override;
  asio::awaitable<bool> send_stream(std::string_view bytes, bool finish, bool reset) override;
  asio::awaitable<std::vector<std::int64_t>> open_streams(std::size_t count) override;
  asio::awaitable<bool> write_stream(std::int64_t stream_id, std::string_view bytes, bool finish,
                                     bool reset) override;
  // open_stream_with opens a unidirectional stream and queues `header` and `body` on it.
  asio::awaitable<bool> open_stream_with(std::string_view header, std::string_view body,
                                         bool finish, bool reset);
  void on_sent(std::function<void(std::uint64_t)> observer) override {
    sent_observer = std::move(observer);
  }
  void close(std::uint64_t app_error_code, std::string_view reason) override;
  asio::awaitable<void> wait_closed() override;
  bool is_open() const override { return !over; }

  std::shared_ptr<State> state;
  udp::endpoint remote;
  udp::endpoint local_addr;
  asio::steady_timer timer;
  Condition changed;
  // Declared in the order they are made, so that the connection goes before the session it
  // uses.
  ngtcp2_crypto_conn_ref conn_ref{};
  detail::GnutlsSessionHandle session;
  detail::QuicConnHandle conn;
  std::vector<std::string> cids;  // keys registered in state->by_cid

  bool handshake_done = false;
  bool over = false;
  std::int64_t control_id = -1;
  std::string control_in;
  bool control_in_ended = false;
  std::deque<std::string> lines;
  std::map<std::int64_t, OutStream> outgoing;
  std::size_t held_total = 0;  // the sum of held() over `outgoing`
  std::deque<std::int64_t> pending;  // streams with something left to hand over
  std::array<std::uint8_t, detail::kQuicPacketSize> tx{};
  std::size_t max_packet = 0;  // the largest packet this connection sends
  bool write_scheduled = false;
  bool write_due = false;  // listed in state->write_due
  // Packets written in one go and sent together: equal sizes, the last one possibly shorter.
  // They are written into place here, each after the one before.
  std::vector<std::uint8_t> burst;
  std::size_t burst_bytes = 0;
  std::size_t burst_segment = 0;
  std::size_t burst_count = 0;
  // With an observer of sent messages: the streams whose end is in the packet being written,
  // then in the burst; reported once the burst has been handed to the socket.
  std::function<void(std::uint64_t)> sent_observer;
  std::vector<std::int64_t> ended_in_packet;
  std::vector<std::int64_t> ended_in_burst;
};

using Trampolines = detail::QuicTrampolines<Connection>;

int Connection::on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t cidlen) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, state->reset_secret.data(),
                                                   state->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string key = cid_key(cid->data, cid->datalen);
  state->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
  return 0;
}

int Connection::on_remove_connection_id(const ngtcp2_cid* cid) {
  state->by_cid.erase(cid_key(cid->data, cid->datalen));
  return 0;
}

int Connection::on_handshake_completed() {
  handshake_done = true;
  state->observe(QuicPeerEvent::Kind::Connected, {});
  changed.notify();
  return 0;
}

int Connection::on_stream_open(std::int64_t stream_id) {
  if (ngtcp2_is_bidi_stream(stream_id) && control_id < 0) control_id = stream_id;
  changed.notify();
  return 0;
}

int Connection::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id,
                                    const std::uint8_t* data, std::size_t size) {
  const bool frozen = stream_id == control_id && state->options.frozen_control_window.has_value();
  if (!frozen) ngtcp2_conn_extend_max_stream_offset(conn.get(), stream_id, size);
  ngtcp2_conn_extend_max_offset(conn.get(), size);
  if (stream_id != control_id) return 0;
  control_in.append(reinterpret_cast<const char*>(data), size);
  // Bounded: a line longer than this is cut, and lines nobody reads drop off the front.
  if (control_in.size() > 64 * 1024) control_in.clear();
  for (std::size_t at; (at = control_in.find('\n')) != std::string::npos;) {
    std::string line = control_in.substr(0, at);
    control_in.erase(0, at + 1);
    state->observe(QuicPeerEvent::Kind::Line, line);
    lines.push_back(std::move(line));
    if (lines.size() > 1024) lines.pop_front();
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) control_in_ended = true;
  changed.notify();
  return 0;
}

int Connection::on_acked_stream_data_offset(std::int64_t stream_id, std::uint64_t offset,
                                            std::uint64_t size) {
  auto it = outgoing.find(stream_id);
  if (it == outgoing.end()) return 0;
  // The library reports the acknowledged prefix of the stream as it grows.
  acknowledge(it->second, offset + size);
  changed.notify();
  return 0;
}

int Connection::on_stream_close(std::int64_t stream_id) {
  forget(stream_id);
  if (stream_id == control_id) control_in_ended = true;
  changed.notify();
  return 0;
}

int Connection::on_stream_reset(std::int64_t stream_id, std::uint64_t) {
  if (stream_id == control_id) control_in_ended = true;
  changed.notify();
  return 0;
}

int Connection::on_extend_max_local_streams_uni() {
  changed.notify();
  return 0;
}

std::optional<std::string> Connection::start(const ngtcp2_pkt_hd& hd,
                                             const ngtcp2_cid* original_dcid) {
  local_addr = state->socket.local_endpoint();

  gnutls_session_t raw_session = nullptr;
  if (gnutls_init(&raw_session, GNUTLS_SERVER) != 0) return "cannot create a TLS session";
  session.reset(raw_session);
  if (ngtcp2_crypto_gnutls_configure_server_session(session.get()) != 0 ||
      gnutls_priority_set_direct(session.get(), detail::kQuicTlsPriority, nullptr) != 0 ||
      gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, state->cred.get()) != 0) {
    return "cannot set up the TLS session";
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(state->options.alpn.data()),
                      static_cast<unsigned>(state->options.alpn.size())};
  gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY);
  Trampolines::bind_session(*this, conn_ref, session.get());

  ngtcp2_callbacks callbacks = detail::quic_crypto_callbacks(detail::QuicSide::Server);
  Trampolines::install(callbacks);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  if (remote.address().is_loopback()) {
    settings.max_tx_udp_payload_size = kLoopbackPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  max_packet = settings.max_tx_udp_payload_size;
  burst.resize(kMaxBurstBytes + max_packet);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;  // the control stream
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote =
      state->options.frozen_control_window.value_or(64 * 1024);
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.stateless_reset_token_present = 1;
  params.original_dcid = original_dcid ? *original_dcid : hd.dcid;
  if (original_dcid) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   state->reset_secret.data(),
                                                   state->reset_secret.size(), &scid) != 0) {
    return "cannot make a stateless reset token";
  }
  ngtcp2_path p = path();
  ngtcp2_conn* raw_conn = nullptr;
  int rv = ngtcp2_conn_server_new(&raw_conn, &hd.scid, &scid, &p, hd.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fmt::format("cannot create the connection: {}", ngtcp2_strerror(rv));
  conn.reset(raw_conn);
  ngtcp2_conn_set_tls_native_handle(conn.get(), session.get());
  for (const ngtcp2_cid* cid : {static_cast<const ngtcp2_cid*>(&scid), &hd.dcid}) {
    std::string key = cid_key(cid->data, cid->datalen);
    state->by_cid[key] = shared_from_this();
    cids.push_back(std::move(key));
  }
  return std::nullopt;
}

void Connection::end(std::string why) {
  if (over) return;
  over = true;
  state->observe(QuicPeerEvent::Kind::Ended, std::move(why));
  timer.cancel();
  changed.notify();
}

void Connection::send_close(const ngtcp2_connection_close_error& cc) {
  if (auto n = detail::write_quic_close(conn.get(), path(), tx, cc)) state->send_to(tx.data(), n, remote);
}

void Connection::read(const std::uint8_t* data, std::size_t size) {
  if (over) return;
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn.get(), &p, &pi, data, size, quic_now());
  if (rv == 0) {
    if (!write_due) {
      write_due = true;
      state->write_due.push_back(shared_from_this());
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn.get(), &cc);
    std::string text = describe_close(cc);
    state->observe(QuicPeerEvent::Kind::Closed, text);
    end("closed by client: " + text);
    return;
  }
  ngtcp2_connection_close_error cc = detail::quic_transport_close(rv);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(conn.get()), nullptr, 0);
  }
  if (rv != NGTCP2_ERR_DROP_CONN) send_close(cc);
  end(fmt::format("error: {}", ngtcp2_strerror(rv)));
}

void Connection::write_packets() {
  if (over) return;
  // The streams in the order they were queued, each packet placed after the one before in the
  // burst; a packet that ends a stream notes it for the observer of sent messages.
  struct Sink final : detail::QuicPacketSink {
    explicit Sink(Connection& c) : c(c) {}
    detail::QuicStreamData next_stream(std::span<const std::int64_t> blocked) override {
      out = nullptr;
      // `blocked` only grows within a burst: its new ids go into a set, so that a burst past
      // hundreds of streams waiting for credit is not a search of each list in the other.
      // The streams before the one last returned were all passed over, and stay so: the search
      // goes on from there (that stream may since have left the list, or been blocked).
      for (; blocked_seen < blocked.size(); ++blocked_seen) skipped.insert(blocked[blocked_seen]);
      for (; from < c.pending.size(); ++from) {
        const std::int64_t id = c.pending[from];
        if (skipped.contains(id)) continue;
        auto it = c.outgoing.find(id);
        if (it == c.outgoing.end()) continue;
        out = &it->second;
        return {.id = id, .data = &out->data, .fin = out->fin};
      }
      return {};
    }
    std::span<std::uint8_t> packet_room() override {
      return {c.burst.data() + c.burst_bytes, c.max_packet};
    }
    void stream_written(const detail::QuicStreamData& stream, std::size_t bytes,
                        bool taken) override {
      out->data.mark_sent(bytes);
      if (!out->data.all_sent() || (out->fin && !taken)) return;
      if (out->fin) {
        // Streams this side opens for messages are the unidirectional ones (id 4k+3).
        if (c.sent_observer && !out->fin_sent && (stream.id & 0x3) == 0x3) {
          c.ended_in_packet.push_back(stream.id);
        }
        out->fin_sent = true;
      }
      // Usually the oldest pending stream: taken off the front without a search.
      if (!c.pending.empty() && c.pending.front() == stream.id) {
        c.pending.pop_front();
      } else {
        std::erase(c.pending, stream.id);
      }
    }
    void packet(std::size_t size) override { c.add_to_burst(size); }
    void packets_done() override { c.send_burst(); }
    Connection& c;
    OutStream* out = nullptr;  // the stream of the last next_stream
    std::unordered_set<std::int64_t> skipped;  // the ids of `blocked` so far
    std::size_t blocked_seen = 0;
    std::size_t from = 0;  // where in `pending` the next search begins
  } sink(*this);
  if (int rv = detail::write_quic_packets(conn.get(), sink); rv != 0) {
    send_close(detail::quic_transport_close(rv));
    end(fmt::format("error: {}", ngtcp2_strerror(rv)));
    return;
  }
  auto at = detail::quic_expiry(conn.get());
  // The timer is only ever brought forward: moving it costs a system call and a wake-up, and
  // most writes push the expiry later. A timer left earlier fires, finds nothing due and is
  // set again from the library's expiry then. It is never set less than 1 ms ahead, the timer
  // granularity of QUIC's loss recovery: after every packet train the library's next expiry is
  // its pacing instant, tens of microseconds later, which it does not enforce below 1 ms anyway
  // (a write before then goes out), so a wake-up for each train would buy nothing.
  at = std::max(at, asio::steady_timer::clock_type::now() + std::chrono::milliseconds(1));
  if (at < timer.expiry()) timer.expires_at(at);
}

// Takes the packet of `size` bytes just written at the end of the burst into it; sends the
// burst when the packet ends it.
void Connection::add_to_burst(std::size_t size) {
  std::uint8_t* dest = burst.data() + burst_bytes;
  if (burst_count > 0 && size > burst_segment) {
    // Longer than the burst's packets: those go first, this one starts the next burst.
    send_burst();
    std::memmove(burst.data(), dest, size);
  }
  if (burst_count == 0) burst_segment = size;
  burst_bytes += size;
  ++burst_count;
  if (!ended_in_packet.empty()) {
    ended_in_burst.insert(ended_in_burst.end(), ended_in_packet.begin(), ended_in_packet.end());
    ended_in_packet.clear();
  }
  // A shorter packet ends a burst, and a burst stays within one datagram's 64 KiB.
  if (size < burst_segment || burst_count == kBurstPackets ||
      burst_bytes + burst_segment > kMaxBurstBytes) {
    send_burst();
  }
}

// Sends the packets of the burst: in one call with segmentation offload where the system can,
// else one by one.
void Connection::send_burst() {
  if (burst_count == 0) return;
  if (burst_count == 1 || !state->segmentation) {
    for (std::size_t at = 0; at < burst_bytes; at += burst_segment) {
      state->send_to(burst.data() + at, std::min(burst_segment, burst_bytes - at), remote);
    }
  } else {
    iovec iov{burst.data(), burst_bytes};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = remote.data();
    msg.msg_namelen = static_cast<socklen_t>(remote.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(burst_segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    if (::sendmsg(state->socket.native_handle(), &msg, 0) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != ENOBUFS) {
      // No segmentation offload here: from now on one datagram per call.
      state->segmentation = false;
      for (std::size_t at = 0; at < burst_bytes; at += burst_segment) {
        state->send_to(burst.data() + at, std::min(burst_segment, burst_bytes - at), remote);
      }
    }
    // A burst the socket could not take counts as lost; the library sends it again.
  }
  burst_bytes = 0;
  burst_count = 0;
  if (!ended_in_burst.empty()) {
    // The k-th unidirectional stream this side opens has id 4k+3: k is the message's number.
    for (std::int64_t id : ended_in_burst) {
      if (sent_observer) sent_observer(static_cast<std::uint64_t>(id) >> 2);
    }
    ended_in_burst.clear();
  }
}

// Writes once the current turn of the strand is over, so that messages queued one after the
// other go out in as few packets and calls as they fit in.
void Connection::schedule_write() {
  if (write_scheduled || over) return;
  write_scheduled = true;
  asio::post(state->strand, [self = shared_from_this()] {
    self->write_scheduled = false;
    self->write_packets();
  });
}

asio::awaitable<void> Connection::timer_loop() {
  while (!over) {
    co_await timer.async_wait(kTuple);
    if (over) break;
    if (asio::steady_timer::clock_type::now() < timer.expiry()) continue;  // moved
    // Fired: unset until the library's next expiry is taken (write_packets sets it).
    timer.expires_at(asio::steady_timer::time_point::max());
    int rv = ngtcp2_conn_handle_expiry(conn.get(), quic_now());
    if (rv != 0) {
      end(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : fmt::format("error: {}", ngtcp2_strerror(rv)));
      break;
    }
    write_packets();
  }
}

asio::awaitable<void> Connection::run() {
  auto self_ref = shared_from_this();
  auto script = [&]() -> asio::awaitable<void> {
    while (!handshake_done && !over) co_await changed.wait();
    if (over) co_return;
    co_await state->script(*this);
    co_await wait_closed();
  };
  co_await (timer_loop() || script());
  if (!over) close(0, "");
  for (const auto& key : cids) state->by_cid.erase(key);
  state->connections.erase(self_ref);
}

// --- QuicSession ------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> Connection::read_line() {
  for (;;) {
    if (!lines.empty()) {
      std::string line = std::move(lines.front());
      lines.pop_front();
      co_return line;
    }
    if (over || control_in_ended) co_return std::nullopt;
    co_await changed.wait();
  }
}

asio::awaitable<bool> Connection::send_control(std::string_view bytes, bool finish) {
  while (control_id < 0 && !over) co_await changed.wait();
  if (over) co_return false;
  OutStream& out = outgoing[control_id];
  append(out, bytes, {});
  if (finish) out.fin = true;
  if (std::find(pending.begin(), pending.end(), control_id) == pending.end()) {
    pending.push_back(control_id);
  }
  write_packets();
  co_return !over;
}

void Connection::grant_control(std::uint64_t bytes) {
  if (over || control_id < 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn.get(), control_id, bytes);
  write_packets();
}

asio::awaitable<bool> Connection::send_message(std::string_view payload) {
  std::array<char, 4> header{};
  auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  const std::string_view header_view(header.data(), header.size());
  co_return co_await open_stream_with(header_view, payload, true, false);
}

asio::awaitable<bool> Connection::send_stream(std::string_view bytes, bool finish, bool reset) {
  const std::string_view no_header;
  co_return co_await open_stream_with(no_header, bytes, finish, reset);
}

asio::awaitable<bool> Connection::open_stream_with(std::string_view header, std::string_view body,
                                                   bool finish, bool reset) {
  std::int64_t id = -1;
  for (;;) {
    if (over) co_return false;
    if (buffered() < kMaxBuffered) {
      int rv = ngtcp2_conn_open_uni_stream(conn.get(), &id, nullptr);
      if (rv == 0) break;
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return false;
    }
    co_await changed.wait();
  }
  OutStream& out = outgoing[id];
  append(out, header, body);
  out.fin = finish && !reset;
  pending.push_back(id);
  if (reset) {
    write_packets();
    ngtcp2_conn_shutdown_stream_write(conn.get(), id, 7);
    std::erase(pending, id);
    write_packets();
  } else {
    schedule_write();
  }
  co_return !over;
}

asio::awaitable<std::vector<std::int64_t>> Connection::open_streams(std::size_t count) {
  std::vector<std::int64_t> ids;
  while (ids.size() < count) {
    if (over) co_return ids;
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(conn.get(), &id, nullptr);
    if (rv == 0) {
      outgoing[id];
      ids.push_back(id);
      continue;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return ids;
    co_await changed.wait();
  }
  co_return ids;
}

asio::awaitable<bool> Connection::write_stream(std::int64_t stream_id, std::string_view bytes,
                                               bool finish, bool reset) {
  auto it = outgoing.find(stream_id);
  if (over || it == outgoing.end()) co_return false;
  append(it->second, bytes, {});
  it->second.fin = finish && !reset;
  if (std::find(pending.begin(), pending.end(), stream_id) == pending.end()) {
    pending.push_back(stream_id);
  }
  // Written now rather than with the next batch, so that what is written on another stream
  // afterwards arrives after it.
  write_packets();
  if (reset) {
    ngtcp2_conn_shutdown_stream_write(conn.get(), stream_id, 7);
    std::erase(pending, stream_id);
    write_packets();
  }
  co_return !over;
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  if (over) return;
  send_close(detail::quic_application_close(app_error_code, reason));
  end("closed by server");
}

asio::awaitable<void> Connection::wait_closed() {
  while (!over) co_await changed.wait();
}

// --- the server -------------------------------------------------------------------------------

void State::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, quic_now());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 1500> buf{};
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send_to(buf.data(), static_cast<std::size_t>(n), from);
}

// Answers a packet of a connection this server does not know (one that has ended, or one of an
// earlier run of the server) with a stateless reset, so that its client learns at once that
// the connection is gone rather than through its idle timeout. The token is the one the
// connection was given for that connection ID, from the secret derived from the key.
void State::send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen,
                                 std::size_t received, const udp::endpoint& to) {
  constexpr std::size_t kMinReset =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (received <= kMinReset) return;
  const auto now = asio::steady_timer::clock_type::now();
  if (now - reset_second >= std::chrono::seconds(1)) {
    reset_second = now;
    resets_sent = 0;
  }
  if (resets_sent >= kMaxResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0) {
    return;
  }
  const std::size_t size = std::min(received - 1, kMaxResetSize);
  std::array<std::uint8_t, kMaxResetSize> unpredictable{};
  random_bytes(unpredictable.data(), unpredictable.size());
  std::array<std::uint8_t, kMaxResetSize> buf{};
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), size, token.data(), unpredictable.data(),
                                            size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  ++resets_sent;
  send_to(buf.data(), static_cast<std::size_t>(n), to);
}

void State::dispatch(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::array<std::uint8_t, 256> buf{};
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_to(buf.data(), static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto conn = it->second;  // keeps it alive through the call
    conn->read(data, size);
    return;
  }
  // A short header: a packet of an established connection, which this server does not know.
  if ((data[0] & 0x80) == 0) {
    send_stateless_reset(vc.dcid, vc.dcidlen, size, from);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  if (hd.token.len == 0) {
    send_retry(hd, from);
    return;
  }
  ngtcp2_cid original{};
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
      ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret.data(),
                                       secret.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                       10 * NGTCP2_SECONDS, quic_now()) != 0) {
    send_retry(hd, from);  // an unknown or stale token: check the address again
    return;
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), from);
  if (auto error = conn->start(hd, &original)) {
    observe(QuicPeerEvent::Kind::Ended, *error);
    for (const auto& key : conn->cids) by_cid.erase(key);
    return;
  }
  connections.insert(conn);
  asio::co_spawn(strand, conn->run(), [](std::exception_ptr) {});
  conn->read(data, size);
}

asio::awaitable<void> State::receive_loop() {
  auto keep = shared_from_this();
  while (!stopped) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    for (int i = 0; i < 64; ++i) {
      udp::endpoint from;
      boost::system::error_code rec;
      std::size_t n = socket.receive_from(asio::buffer(rx), from, 0, rec);
      if (rec) break;
      dispatch(rx.data(), n, from);
    }
    auto due = std::move(write_due);
    write_due.clear();
    for (const auto& conn : due) {
      conn->write_due = false;
      conn->write_packets();
    }
  }
}

QuicFeedServer::QuicFeedServer(asio::any_io_executor executor, QuicServerOptions options,
                               QuicSessionScript script, QuicPeerObserver observer)
    : state_(std::make_shared<State>(executor, std::move(options), std::move(script),
                                     std::move(observer))) {}

QuicFeedServer::~QuicFeedServer() { stop(); }

std::optional<std::string> QuicFeedServer::start() {
  State& s = *state_;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) {
    return "cannot allocate TLS credentials";
  }
  s.cred.reset(credentials);
  const auto& tls = s.options.tls;
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.certificate_chain_pem.data())),
                      static_cast<unsigned>(tls.certificate_chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.private_key_pem.data())),
                     static_cast<unsigned>(tls.private_key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(s.cred.get(), &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
    return fmt::format("cannot use the certificate and key: {}", gnutls_strerror(rv));
  }
  random_bytes(s.secret.data(), s.secret.size());
  static constexpr std::string_view kResetLabel = "tallyglass-feed QUIC stateless reset secret";
  if (int rv = gnutls_hmac_fast(GNUTLS_MAC_SHA256, tls.private_key_pem.data(),
                                tls.private_key_pem.size(), kResetLabel.data(), kResetLabel.size(),
                                s.reset_secret.data());
      rv < 0) {
    return fmt::format("cannot derive the stateless reset secret: {}", gnutls_strerror(rv));
  }

  boost::system::error_code ec;
  auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) return fmt::format("cannot listen on {}: {}", s.options.host, ec.message());
  udp::endpoint endpoint(address, s.options.port);
  s.socket.open(endpoint.protocol(), ec);
  if (!ec) s.socket.bind(endpoint, ec);
  if (!ec) s.socket.non_blocking(true, ec);
  if (ec) return fmt::format("cannot listen on {}:{}: {}", s.options.host, s.options.port, ec.message());
  asio::co_spawn(s.strand, s.receive_loop(), [](std::exception_ptr) {});
  return std::nullopt;
}

std::uint16_t QuicFeedServer::port() const {
  boost::system::error_code ec;
  auto endpoint = state_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {

void stop_on_strand(State& state) {
  if (state.stopped) return;
  state.stopped = true;
  // Each client is told first, while the socket is still open to carry its CONNECTION_CLOSE:
  // a client not told would only find out through its idle timeout.
  auto connections = state.connections;
  for (const auto& conn : connections) conn->close(0, "server stopping");
  boost::system::error_code ignored;
  state.socket.close(ignored);
  // The connections keep the state alive until their tasks end, not the other way round.
  state.connections.clear();
  state.by_cid.clear();
}

}  // namespace

void QuicFeedServer::stop() {
  if (stop_requested_.exchange(true)) return;
  auto state = state_;
  if (state->strand.running_in_this_thread()) {
    stop_on_strand(*state);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(state->strand, [state, done] {
    stop_on_strand(*state);
    done->set_value();
  });
  // Waits only while the executor is being run by another thread.
  finished.wait_for(std::chrono::seconds(2));
}

}  // namespace tallyglass::feed
