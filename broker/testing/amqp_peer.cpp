#include "broker/testing/amqp_peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <utility>

namespace tallyglass::broker::testing {
namespace {

constexpr std::uint8_t kMethodFrame = 1;
constexpr std::uint8_t kFrameEnd = 0xCE;
constexpr std::size_t kMaxFrame = 131072;

const std::map<std::pair<int, int>, std::string>& method_names() {
  static const std::map<std::pair<int, int>, std::string> names = {
      {{10, 50}, "connection.close"},  {{10, 51}, "connection.close-ok"},
      {{20, 10}, "channel.open"},      {{20, 40}, "channel.close"},
      {{20, 41}, "channel.close-ok"},  {{40, 10}, "exchange.declare"},
      {{40, 20}, "exchange.delete"},   {{50, 10}, "queue.declare"},
      {{50, 20}, "queue.bind"},        {{50, 30}, "queue.purge"},
      {{50, 40}, "queue.delete"},      {{50, 50}, "queue.unbind"},
      {{60, 10}, "basic.qos"},         {{60, 20}, "basic.consume"},
      {{60, 30}, "basic.cancel"},      {{60, 40}, "basic.publish"},
      {{60, 80}, "basic.ack"},         {{60, 90}, "basic.reject"},
      {{60, 120}, "basic.nack"},
  };
  return names;
}

// Writer builds the payload of one method.
class Writer {
 public:
  Writer(std::uint16_t class_id, std::uint16_t method_id) {
    u16(class_id);
    u16(method_id);
  }
  Writer& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Writer& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Writer& shortstr(const std::string& s) {
    u8(static_cast<std::uint8_t>(s.size()));
    bytes_ += s;
    return *this;
  }
  Writer& longstr(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_ += s;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reader reads the arguments of one method; a short payload reads as zeros and empty texts.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t u8() {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (static_cast<std::uint32_t>(u16()) << 16) | u16(); }
  std::string shortstr() { return take(u8()); }
  std::string table() {
    const std::uint32_t size = u32();
    return take(size);
  }

 private:
  std::string take(std::size_t n) {
    n = std::min(n, bytes_.size() - std::min(at_, bytes_.size()));
    std::string out(bytes_.substr(at_, n));
    at_ += n;
    return out;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct AmqpPeer::Connection {
  explicit Connection(int fd, int number) : fd(fd), number(number) {}
  ~Connection() { ::close(fd); }

  // read_frame reads one frame; false when the socket ended or the frame is malformed.
  bool read_frame(std::uint8_t& type, std::uint16_t& channel, std::string& payload) {
    char header[7];
    if (!read_exact(fd, header, sizeof header)) return false;
    type = static_cast<std::uint8_t>(header[0]);
    channel = static_cast<std::uint16_t>((static_cast<std::uint8_t>(header[1]) << 8) |
                                         static_cast<std::uint8_t>(header[2]));
    std::uint32_t size = 0;
    for (int i = 3; i < 7; ++i) size = (size << 8) | static_cast<std::uint8_t>(header[i]);
    if (size > kMaxFrame) return false;
    payload.resize(size + 1);
    if (!read_exact(fd, payload.data(), payload.size())) return false;
    if (static_cast<std::uint8_t>(payload.back()) != kFrameEnd) return false;
    payload.pop_back();
    return true;
  }

  bool send_method(std::uint16_t channel, const Writer& method) {
    std::string frame;
    const std::string& payload = method.bytes();
    frame.push_back(static_cast<char>(kMethodFrame));
    frame.push_back(static_cast<char>(channel >> 8));
    frame.push_back(static_cast<char>(channel & 0xFF));
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    frame += payload;
    frame.push_back(static_cast<char>(kFrameEnd));
    return write_all(fd, frame);
  }

  // read_method reads frames until a method frame; false when the socket ended.
  bool read_method(std::uint16_t& channel, std::uint16_t& class_id, std::uint16_t& method_id,
                   std::string& arguments) {
    for (;;) {
      std::uint8_t type = 0;
      std::string payload;
      if (!read_frame(type, channel, payload)) return false;
      if (type != kMethodFrame) continue;  // content of a publish, heartbeats
      Reader r(payload);
      class_id = r.u16();
      method_id = r.u16();
      arguments = payload.size() > 4 ? payload.substr(4) : std::string();
      return true;
    }
  }

  void shut() { ::shutdown(fd, SHUT_RDWR); }

  const int fd;
  const int number;
};

AmqpPeer::AmqpPeer(Script script, std::uint16_t heartbeat_seconds)
    : script_(std::move(script)), heartbeat_seconds_(heartbeat_seconds) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind or listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

AmqpPeer::~AmqpPeer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  drop_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string AmqpPeer::url(const std::string& tail) const {
  return fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", port_, tail);
}

int AmqpPeer::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& m : methods_) n += m.name == name ? 1 : 0;
  return n;
}

bool AmqpPeer::wait_for(const std::string& name, int wanted, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& m : methods_) n += m.name == name ? 1 : 0;
    return n >= wanted;
  });
}

std::vector<AmqpPeer::Method> AmqpPeer::methods() const {
  std::lock_guard lock(mutex_);
  return methods_;
}

int AmqpPeer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool AmqpPeer::wait_for_connections(int wanted, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= wanted; });
}

void AmqpPeer::drop_connections() {
  std::lock_guard lock(mutex_);
  for (auto& c : open_) c->shut();
}

void AmqpPeer::record(Method method) {
  std::lock_guard lock(mutex_);
  methods_.push_back(std::move(method));
  changed_.notify_all();
}

void AmqpPeer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    auto connection = std::make_shared<Connection>(fd, ++accepted_);
    open_.push_back(connection);
    changed_.notify_all();
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

void AmqpPeer::serve(std::shared_ptr<Connection> c) {
  const auto forget = [&] {
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
  };
  // The login: protocol header, start / start-ok, tune / tune-ok, open / open-ok.
  char header[8];
  if (!read_exact(c->fd, header, sizeof header) || std::string_view(header, 4) != "AMQP") {
    forget();
    return;
  }
  Writer start(10, 10);
  start.u8(0).u8(9).u32(0).longstr("PLAIN").longstr("en_US");
  std::uint16_t channel = 0, class_id = 0, method_id = 0;
  std::string arguments;
  bool logged_in = c->send_method(0, start) &&
                   c->read_method(channel, class_id, method_id, arguments) &&  // start-ok
                   c->send_method(0, Writer(10, 30).u16(2047).u32(kMaxFrame).u16(heartbeat_seconds_)) &&
                   c->read_method(channel, class_id, method_id, arguments) &&  // tune-ok
                   c->read_method(channel, class_id, method_id, arguments) &&  // open
                   c->send_method(0, Writer(10, 41).shortstr(""));
  while (logged_in && c->read_method(channel, class_id, method_id, arguments)) {
    Method m;
    m.connection = c->number;
    m.channel = channel;
    m.class_id = class_id;
    m.method_id = method_id;
    auto named = method_names().find({class_id, method_id});
    m.name = named != method_names().end() ? named->second : fmt::format("{}.{}", class_id, method_id);
    Reader r(arguments);
    if (m.name == "exchange.declare") {
      r.u16();
      m.target = r.shortstr();
      r.shortstr();  // type
      m.bits = r.u8();
      m.arguments = r.table();
    } else if (m.name == "queue.declare") {
      r.u16();
      m.target = r.shortstr();
      m.bits = r.u8();
      m.arguments = r.table();
    } else if (m.name == "queue.bind" || m.name == "queue.delete") {
      r.u16();
      m.target = r.shortstr();
    } else if (m.name == "basic.consume") {
      r.u16();
      m.target = r.shortstr();
      m.tag = r.shortstr();
      m.bits = r.u8();
      m.arguments = r.table();
    } else if (m.name == "basic.cancel") {
      m.tag = r.shortstr();
    }
    record(m);
    if (m.name == "connection.close") {
      c->send_method(0, Writer(10, 51));
      break;
    }
    if (m.name == "connection.close-ok") break;
    // Methods without an answer of their own.
    if (m.name == "channel.close-ok" || m.name == "basic.publish" || m.name == "basic.ack" ||
        m.name == "basic.nack" || m.name == "basic.reject") {
      continue;
    }
    Reply reply = script_ ? script_(m) : Reply::ok();
    bool sent = true;
    switch (reply.kind) {
      case Reply::Kind::Silent:
        break;
      case Reply::Kind::Drop:
        sent = false;
        break;
      case Reply::Kind::CloseChannel:
        sent = c->send_method(channel, Writer(20, 40).u16(reply.code).shortstr(reply.text).u16(class_id).u16(method_id));
        break;
      case Reply::Kind::CloseConnection:
        sent = c->send_method(0, Writer(10, 50).u16(reply.code).shortstr(reply.text).u16(class_id).u16(method_id));
        break;
      case Reply::Kind::Ok:
        if (m.name == "channel.open") {
          sent = c->send_method(channel, Writer(20, 11).longstr(""));
        } else if (m.name == "channel.close") {
          sent = c->send_method(channel, Writer(20, 41));
        } else if (m.name == "exchange.declare") {
          sent = c->send_method(channel, Writer(40, 11));
        } else if (m.name == "exchange.delete") {
          sent = c->send_method(channel, Writer(40, 21));
        } else if (m.name == "queue.declare") {
          sent = c->send_method(channel, Writer(50, 11).shortstr(m.target).u32(0).u32(reply.consumer_count));
        } else if (m.name == "queue.bind") {
          sent = c->send_method(channel, Writer(50, 21));
        } else if (m.name == "queue.purge") {
          sent = c->send_method(channel, Writer(50, 31).u32(0));
        } else if (m.name == "queue.delete") {
          sent = c->send_method(channel, Writer(50, 41).u32(0));
        } else if (m.name == "queue.unbind") {
          sent = c->send_method(channel, Writer(50, 51));
        } else if (m.name == "basic.qos") {
          sent = c->send_method(channel, Writer(60, 11));
        } else if (m.name == "basic.consume") {
          sent = c->send_method(channel, Writer(60, 21).shortstr(m.tag.empty() ? "amq.ctag-peer" : m.tag));
        } else if (m.name == "basic.cancel") {
          sent = c->send_method(channel, Writer(60, 31).shortstr(m.tag));
        }
        break;
    }
    if (!sent) break;
  }
  forget();
}

}  // namespace tallyglass::broker::testing
