#include "broker/testing/broker_test_support.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/child_task.h"
#include "base/testing/subprocess.h"

namespace tallyglass::broker::testing {
namespace {

const char* kPython = "/usr/bin/python3";

std::string unique_name() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return fmt::format("tg-broker-{}-{}-{:08x}", ::getpid(), counter++, random());
}

void check(const CommandResult& r, const std::string& what) {
  if (r.status != 0) {
    throw std::runtime_error(fmt::format("{} failed ({}): {}{}", what, r.status, r.out, r.err));
  }
}

std::string render_value(const rapidjson::Value& v) {
  if (v.IsString()) return v.GetString();
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  return "?";
}

// list runs a list_* command with the JSON formatter and returns the parsed array.
rapidjson::Document list(const std::vector<std::string>& args) {
  CommandResult r = rabbitmqctl(args);
  check(r, "rabbitmqctl list");
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  if (doc.HasParseError() || !doc.IsArray()) {
    throw std::runtime_error("cannot read rabbitmqctl output: " + r.out);
  }
  return doc;
}

std::string python_prelude(const ScopedVhost& vhost) {
  return fmt::format(
      "import sys, time, pika\n"
      "conn = pika.BlockingConnection(pika.URLParameters('{}'))\n"
      "ch = conn.channel()\n",
      vhost.url());
}

}  // namespace

CommandResult rabbitmqctl(const std::vector<std::string>& args) {
  tallyglass::testing::ProcessSpec spec;
  spec.argv = {"/usr/sbin/rabbitmqctl", "-q"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(60);
  auto r = tallyglass::testing::run_process(spec);
  return {r.status, r.out, r.err};
}

ScopedVhost::ScopedVhost() : name_(unique_name()) {
  check(rabbitmqctl({"add_vhost", name_}), "add_vhost");
  set_permissions(".*", ".*", ".*");
}

ScopedVhost::~ScopedVhost() { rabbitmqctl({"delete_vhost", name_}); }

std::string ScopedVhost::url() const {
  return fmt::format("amqp://guest:guest@127.0.0.1:5672/{}", name_);
}

void ScopedVhost::set_permissions(const std::string& configure, const std::string& write,
                                  const std::string& read) const {
  check(rabbitmqctl({"set_permissions", "-p", name_, "guest", configure, write, read}),
        "set_permissions");
}

std::map<std::string, QueueInfo> ScopedVhost::queues() const {
  auto doc = list({"list_queues", "-p", name_, "name", "arguments", "consumers", "messages",
                   "durable", "auto_delete", "exclusive", "--formatter", "json"});
  std::map<std::string, QueueInfo> out;
  for (const auto& q : doc.GetArray()) {
    QueueInfo info;
    info.name = q["name"].GetString();
    for (const auto& arg : q["arguments"].GetArray()) {
      info.arguments[arg[0].GetString()] =
          fmt::format("{} {}", arg[1].GetString(), render_value(arg[2]));
    }
    info.consumers = q["consumers"].GetInt();
    info.messages = q["messages"].IsInt() ? q["messages"].GetInt() : 0;
    info.durable = q["durable"].GetBool();
    info.auto_delete = q["auto_delete"].GetBool();
    info.exclusive = q["exclusive"].GetBool();
    out[info.name] = info;
  }
  return out;
}

std::vector<std::string> ScopedVhost::exchanges() const {
  auto doc =
      list({"list_exchanges", "-p", name_, "name", "type", "durable", "--formatter", "json"});
  std::vector<std::string> out;
  for (const auto& e : doc.GetArray()) {
    std::string name = e["name"].GetString();
    if (name.empty() || name.starts_with("amq.")) continue;
    out.push_back(fmt::format("{} {}{}", name, e["type"].GetString(),
                              e["durable"].GetBool() ? " durable" : ""));
  }
  return out;
}

std::vector<std::string> ScopedVhost::bindings() const {
  auto doc = list(
      {"list_bindings", "-p", name_, "source_name", "destination_name", "--formatter", "json"});
  std::vector<std::string> out;
  for (const auto& b : doc.GetArray()) {
    std::string source = b["source_name"].GetString();
    if (source.empty()) continue;
    out.push_back(fmt::format("{} -> {}", source, b["destination_name"].GetString()));
  }
  return out;
}

int ScopedVhost::connection_count() const {
  auto doc = list({"list_connections", "vhost", "--formatter", "json"});
  int n = 0;
  for (const auto& c : doc.GetArray()) n += c["vhost"].GetString() == name_ ? 1 : 0;
  return n;
}

int ScopedVhost::close_connections() const {
  // The JSON form writes process ids in a syntax close_connection does not take.
  CommandResult r = rabbitmqctl({"list_connections", "pid", "vhost"});
  check(r, "list_connections");
  int n = 0;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab + 1) != name_) continue;
    check(rabbitmqctl({"close_connection", line.substr(0, tab), "closed by the test"}),
          "close_connection");
    ++n;
  }
  return n;
}

CommandResult run_python(const ScopedVhost& vhost, const std::string& script,
                         std::chrono::milliseconds timeout) {
  tallyglass::testing::ProcessSpec spec;
  spec.argv = {kPython, "-c", python_prelude(vhost) + script + "\nconn.close()\n"};
  spec.timeout = timeout;
  auto r = tallyglass::testing::run_process(spec);
  return {r.status, r.out, r.err};
}

PythonPeer::PythonPeer(const ScopedVhost& vhost, const std::string& script) {
  std::string code = python_prelude(vhost) + script +
                     "\nprint('ready', flush=True)\n"
                     "while True:\n    conn.process_data_events(time_limit=0.2)\n";
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(kPython, kPython, "-c", code.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
}

PythonPeer::~PythonPeer() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool PythonPeer::wait_ready(std::chrono::milliseconds timeout) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find("ready") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    auto n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void PythonPeer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("SilentListener: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("SilentListener: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { close(); }

void SilentListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

long thread_count() {
  long count = 0;
  std::filesystem::directory_iterator tasks("/proc/self/task");
  for ([[maybe_unused]] const auto& entry : tasks) ++count;
  return count;
}

boost::asio::awaitable<Result<std::string>> as_result(boost::asio::awaitable<std::string> call) {
  co_return Result<std::string>(boost::system::in_place_value, co_await std::move(call));
}

boost::asio::awaitable<void> cancel_and_join(
    const std::function<boost::asio::awaitable<std::string>()>& make,
    std::chrono::milliseconds delay, CancelledCall& result) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = ChildTask<Result<std::string>>::spawn(executor, as_result(make()));
  boost::asio::steady_timer timer(executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  task.cancel();
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto outcome = co_await task.join();
  result.after_cancel = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cancelled_at);
  result.outcome = outcome ? *outcome : "the task failed: " + outcome.error().full_text();
}

}  // namespace

CancelledCall cancel_after(const std::function<boost::asio::awaitable<std::string>()>& make,
                           std::chrono::milliseconds delay, const std::function<void()>& unstick) {
  CancelledCall result;
  // A sanitizer's runtime starts a thread of its own with the process's first thread: started
  // and joined here, a thread of ours makes sure that one is not counted as left behind.
  std::thread([] {}).join();
  const long threads_before = thread_count();
  {
    boost::asio::io_context context;
    // The test's own coroutine reports a failure of its own as the outcome.
    auto report = [&result](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        result.outcome = std::string("the test coroutine failed: ") + failure.what();
      }
    };
    boost::asio::co_spawn(context, cancel_and_join(make, delay, result), report);
    context.run_for(delay + std::chrono::seconds(10));
    if (!result.outcome) {
      unstick();
      // The call ends once unstuck; what it gives then is not the cancelled outcome.
      context.run_for(std::chrono::seconds(10));
      result.outcome.reset();
    }
  }
  result.threads_left = thread_count() - threads_before;
  return result;
}

}  // namespace tallyglass::broker::testing
