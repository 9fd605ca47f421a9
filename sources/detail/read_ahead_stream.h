// read_ahead_stream.h: ReadAheadStream, the layer under the WebSocket source's Beast stream.
// It reads the socket in large chunks and hands the stream its bytes one WebSocket frame at a
// time, so that after each message it can tell whether further whole messages are already in
// memory.
//
// Why: a Beast stream reads at most 1,536 bytes at a time and completes every asynchronous read
// through the io_context's queue: a turn of the event loop (with an epoll call) or more per
// message. When messages arrive faster than that, the source reads the first one
// asynchronously and every further whole data message already buffered with the stream's
// synchronous read, which here never waits because every byte it asks for is in memory.
//
//   websocket::stream<ReadAheadStream<tcp::socket>> ws(executor);
//   ... connect; co_await ws.async_handshake(response, host, target, ...);
//   ws.next_layer().start_frames();             // the bytes from here on are frames
//   co_await ws.async_read(buffer, ...);         // one message, as usual
//   while (ws.next_layer().holds_whole_message()) ws.read(buffer, ec);   // never waits
//
// What keeps the stream's view and this layer's in step:
// - Until start_frames(), bytes are handed out up to the end of the first HTTP header block at
//   most (the handshake's response), then freely. A 101 response has no body, so the first
//   frame starts exactly where start_frames() takes over.
// - After it, a read never gets bytes beyond the end of the frame it is in. The stream thus
//   never holds part of a frame that follows the message it reads: when a message read
//   completes, the stream holds nothing and this layer's buffer starts with a frame.
// - holds_whole_message() is true only when the buffer starts with complete data frames up to
//   one marked final, with no control frame among them. Pings, pongs and close frames always
//   go through the asynchronous read, which answers them as the stream does.
// - A synchronous read that finds nothing to hand out fails with would_block rather than wait.
// - The socket is read only when no byte can be handed out.
//
// Writes pass through unchanged, with one bound once limit_writes() was called and the frames
// have started: a write that finds no room for longer than the limit (the peer takes nothing,
// so TCP pushes back for good) closes the socket, which fails that write and every other
// operation of the stream; write_stalled() then tells that this is why. The only frames a
// client writes while it consumes are its pongs (and its close), so that bound is how long a
// pong may wait for room (alert_source.h).
//
// The layer is used by one Beast stream on one strand; it is not safe for concurrent use.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tallyglass {

namespace detail {

// WebSocketFrameHeader is what the layer needs of a frame header (RFC 6455, section 5.2).
struct WebSocketFrameHeader {
  std::size_t header_size = 0;  // bytes of the header, masking key included
  std::uint64_t payload_size = 0;
  bool fin = false;
  bool control = false;  // opcodes 8 to 15: close, ping, pong and reserved ones

  // frame_size is header and payload together, saturated rather than wrapped.
  std::uint64_t frame_size() const {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return payload_size > max - header_size ? max : header_size + payload_size;
  }
};

// parse_frame_header reads the header at the start of `bytes`, or nullopt while it is
// incomplete. Invalid headers are read as they stand: the WebSocket stream rejects them.
inline std::optional<WebSocketFrameHeader> parse_frame_header(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[0]);
  const auto second = static_cast<unsigned char>(bytes[1]);
  const unsigned short_size = second & 0x7Fu;
  const std::size_t extended = short_size == 126 ? 2 : short_size == 127 ? 8 : 0;
  WebSocketFrameHeader header;
  header.header_size = 2 + extended + ((second & 0x80u) != 0 ? 4 : 0);
  if (bytes.size() < header.header_size) return std::nullopt;
  header.fin = (first & 0x80u) != 0;
  header.control = (first & 0x08u) != 0;
  if (extended == 0) {
    header.payload_size = short_size;
  } else {
    for (std::size_t i = 0; i < extended; ++i) {
      header.payload_size = (header.payload_size << 8) | static_cast<unsigned char>(bytes[2 + i]);
    }
  }
  return header;
}

// whole_message_size is the size of the data message at the start of `bytes` when all of it is
// there and no control frame comes before its final frame; otherwise nullopt.
inline std::optional<std::size_t> whole_message_size(std::string_view bytes) {
  std::size_t offset = 0;
  for (;;) {
    auto header = parse_frame_header(bytes.substr(offset));
    if (!header || header->control) return std::nullopt;
    if (header->frame_size() > bytes.size() - offset) return std::nullopt;
    offset += static_cast<std::size_t>(header->frame_size());
    if (header->fin) return offset;
  }
}

}  // namespace detail

template <class NextLayer>
class ReadAheadStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Bytes asked of the socket per read.
  static constexpr std::size_t kChunk = 64 * 1024;

  template <class... Args>
  explicit ReadAheadStream(Args&&... args)
      : next_(std::forward<Args>(args)...), write_timer_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // start_frames marks the end of the handshake: from here on the bytes are WebSocket frames.
  void start_frames() {
    mode_ = Mode::Frames;
    frame_left_ = 0;
  }

  // limit_writes bounds each later write of a frame: one that makes no progress for `limit`
  // closes the socket (see the banner).
  void limit_writes(std::chrono::steady_clock::duration limit) { write_limit_ = limit; }

  // write_stalled is true once a write found no room within the limit and closed the socket.
  bool write_stalled() const { return write_stalled_; }

  // holds_whole_message is true when a complete data message, without control frames, is
  // buffered and the next read starts with it.
  bool holds_whole_message() const {
    return mode_ == Mode::Frames && frame_left_ == 0 &&
           detail::whole_message_size(buffered()).has_value();
  }

  // Reads without waiting: hands out what is buffered (within the current frame), or fails
  // with would_block when nothing is.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t n = hand_out(buffers);
    if (n == 0 && boost::asio::buffer_size(buffers) != 0) ec = boost::asio::error::would_block;
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }

  // Writes as the next layer does, within the write limit when one is set.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

  // Completes with buffered bytes when there are any (never inside this call), otherwise
  // after reading the socket.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

 private:
  enum class Mode {
    Handshake,  // until the end of the first HTTP header block
    Raw,        // after that block, until start_frames()
    Frames,
  };

  template <class MutableBuffers>
  struct ReadOp {
    ReadAheadStream& stream;
    MutableBuffers buffers;
    bool posted = false;

    // The first step, and the step after the post.
    template <class Self>
    void operator()(Self& self) {
      if (posted) {
        self.complete({}, stream.hand_out(buffers));
        return;
      }
      if (stream.ready_bytes() > 0 || boost::asio::buffer_size(buffers) == 0) {
        posted = true;
        boost::asio::post(std::move(self));
        return;
      }
      stream.fill(std::move(self));
    }

    // After a read of the socket.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      stream.buffer_.commit(n);
      if (stream.ready_bytes() > 0) {
        self.complete({}, stream.hand_out(buffers));
      } else if (ec) {
        self.complete(ec, 0);
      } else {
        stream.fill(std::move(self));  // a frame header is still incomplete
      }
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    ReadAheadStream& stream;
    ConstBuffers buffers;

    template <class Self>
    void operator()(Self& self) {
      stream.arm_write_limit();
      stream.next_.async_write_some(buffers, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
      stream.writing_ = false;
      stream.write_timer_.cancel();
      if (ec && stream.write_stalled_) ec = boost::asio::error::timed_out;
      self.complete(ec, n);
    }
  };

  // arm_write_limit starts the clock of the write being started. The timer's handler runs on
  // the stream's strand, as everything else does; it acts only for the write it was started
  // for, and not at all once the stream is gone.
  void arm_write_limit() {
    writing_ = true;
    ++write_number_;
    if (!write_limit_ || mode_ != Mode::Frames) return;
    write_timer_.expires_after(*write_limit_);
    write_timer_.async_wait([this, alive = std::weak_ptr<const bool>(alive_),
                             number = write_number_](boost::system::error_code ec) {
      if (ec || alive.expired() || !writing_ || number != write_number_) return;
      write_stalled_ = true;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(next_).close(ignored);
    });
  }

  template <class Handler>
  void fill(Handler&& handler) {
    next_.async_read_some(buffer_.prepare(kChunk), std::forward<Handler>(handler));
  }

  std::string_view buffered() const {
    auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // ready_bytes is how many bytes may be handed out now. In frame mode it reads the header of
  // the next frame once it is complete.
  std::size_t ready_bytes() {
    std::string_view data = buffered();
    switch (mode_) {
      case Mode::Handshake: {
        int matched = crlf_matched_;
        for (std::size_t i = 0; i < data.size(); ++i) {
          matched = next_crlf_state(matched, data[i]);
          if (matched == 4) return i + 1;
        }
        return data.size();
      }
      case Mode::Raw:
        return data.size();
      case Mode::Frames:
        if (frame_left_ == 0) {
          auto header = detail::parse_frame_header(data);
          if (!header) return 0;
          frame_left_ = header->frame_size();
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, data.size()));
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t hand_out(const MutableBuffers& buffers) {
    const std::size_t ready = ready_bytes();
    const std::size_t n = boost::asio::buffer_copy(buffers, buffer_.cdata(), ready);
    if (mode_ == Mode::Handshake) {
      std::string_view out = buffered().substr(0, n);
      for (char c : out) crlf_matched_ = next_crlf_state(crlf_matched_, c);
      if (crlf_matched_ == 4) mode_ = Mode::Raw;
    } else if (mode_ == Mode::Frames) {
      frame_left_ -= n;
    }
    buffer_.consume(n);
    return n;
  }

  // next_crlf_state follows "\r\n\r\n": the number of its characters matched so far.
  static int next_crlf_state(int matched, char c) {
    if (c == '\r') return matched == 2 ? 3 : 1;
    if (c == '\n' && (matched == 1 || matched == 3)) return matched + 1;
    return 0;
  }

  NextLayer next_;
  boost::asio::steady_timer write_timer_;
  std::optional<std::chrono::steady_clock::duration> write_limit_;
  bool writing_ = false;
  std::uint64_t write_number_ = 0;  // of the latest write started
  bool write_stalled_ = false;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  boost::beast::flat_buffer buffer_;
  Mode mode_ = Mode::Handshake;
  int crlf_matched_ = 0;
  std::uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed out
};

// The WebSocket stream's teardown after a closing handshake: that of the next layer.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<NextLayer>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The synchronous teardown runs only when a synchronous read fails the connection (a protocol
// error in a buffered message). It closes the socket without waiting for the peer, which a
// synchronous read must never do.
template <class NextLayer>
void teardown(boost::beast::role_type, ReadAheadStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  auto& socket = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  socket.shutdown(socket.shutdown_both, ignored);
  socket.close(ec);
}

}  // namespace tallyglass
