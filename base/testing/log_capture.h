// log_capture.h: LogCapture makes spdlog's default logger record every line (DEBUG and up)
// in memory for the lifetime of the object, so tests can check exact lines and levels.
//
//   tallyglass::testing::LogCapture log;
//   ... run the code under test ...
//   EXPECT_THAT(log.lines(), Contains("INFO WebSocket connected (...)"));
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallyglass::testing {

// LineSink keeps "LEVEL message" per logged event, the level upper-case as in the log file.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level;
    switch (msg.level) {
      case spdlog::level::trace: level = "TRACE"; break;
      case spdlog::level::debug: level = "DEBUG"; break;
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::warn: level = "WARN"; break;
      case spdlog::level::err: level = "ERROR"; break;
      default: level = "CRITICAL"; break;
    }
    lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }

  // count returns how many lines equal `line` exactly.
  std::size_t count(std::string_view line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  // count_prefix returns how many lines start with `prefix`.
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // wait_for waits up to `timeout` until `line` has been logged at least `times` times.
  bool wait_for(std::string_view line, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(line) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tallyglass::testing
