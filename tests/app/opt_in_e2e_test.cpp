// The opt-in features end to end: the built tallyglass on a real pseudo-terminal, fed by the
// real tallyglass-feed over WebSocket on loopback: the session journal recorded and replayed,
// the connection state in the footer while a server drops and comes back, and the pause key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_log.h"
#include "tests/support/pty_process.h"

namespace tallyglass {
namespace {

using namespace std::chrono_literals;
using testing::ProcessSpec;
using testing::PtyProcess;
using testing::program_log_since;
using testing::program_log_size;

std::string alert_line(std::string_view symbol, char tier = 'A') {
  return fmt::format(
      R"j({{"type":"Alert","data":{{"timestamp":"2026-01-05T14:30:00Z","bar_timestamp":"2026-01-05T14:30:00Z",)j"
      R"j("symbol":"{}","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)j"
      R"j("price":5.5,"move_amount":0.25,"move_percent":4.76,"volume":1250000,"volume_display":"1.3M",)j"
      R"j("volume_ratio":3.1,"tier":"{}","tier_display":"{}","details":"Lvl: $5.25","country":"US",)j"
      R"j("company_name":"Test Company","recommendation":"TAKE","confidence_score":0.8,)j"
      R"j("reasoning":[],"has_breaking_news":false}}}})j",
      symbol, tier, tier);
}

// alert_of is an "Alert" message with a row of the given symbol, kind (its JSON spelling), tier
// and alert time.
std::string alert_of(std::string_view symbol, std::string_view kind, char tier = 'A',
                     std::string_view time = "2026-01-05T14:30:00Z") {
  const std::map<std::string_view, char> codes{{"hod_break", 'H'},    {"lod_break", 'L'},       {"volume_acceleration", 'V'},
                                               {"top_reversal", 'T'}, {"bottom_reversal", 'B'}, {"squeeze", 'S'},
                                               {"micro_squeeze", 'M'}};
  std::string line = alert_line(symbol, tier);
  const auto replace = [&](std::string_view from, std::string to) {
    line.replace(line.find(from), from.size(), to);
  };
  replace(R"("alert_type":"hod_break","alert_type_code":"H")",
          fmt::format(R"("alert_type":"{}","alert_type_code":"{}")", kind, codes.at(kind)));
  replace(R"("timestamp":"2026-01-05T14:30:00Z")", fmt::format(R"("timestamp":"{}")", time));
  return line;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// free_port is a loopback port nothing listens on (bound, then released).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A tallyglass-feed process serving WebSocket on loopback; stopped (killed) when destroyed.
class Feed {
 public:
  Feed(std::vector<std::string> args, int port = 0) {
    args.insert(args.begin(), {TALLYGLASS_FEED_BINARY, "ws", "--listen", fmt::format("127.0.0.1:{}", port)});
    process_ = std::make_unique<PtyProcess>(ProcessSpec{.argv = args});
    process_->wait_for([](const std::string& out, const std::string& err) {
      return (out + err).find("/api/ws/alerts") != std::string::npos;
    }, 120s);
    const std::string text = process_->out() + process_->err();
    const auto at = text.find("ws://");
    const auto end = text.find("/api/ws/alerts", at);
    if (at != std::string::npos && end != std::string::npos) url_ = text.substr(at, end - at) + "/api/ws/alerts";
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::string url_;
};

// A frame of the box as drawn: its body lines (rows and filler) and its footer.
struct Frame {
  std::vector<std::string> body;
  std::string footer;
};

// frames are the whole frames in the output, in order (a frame still being written is left out).
std::vector<Frame> frames(const std::string& out) {
  std::vector<Frame> all;
  for (std::size_t at = out.find("┌─ ALERTS"); at != std::string::npos; at = out.find("┌─ ALERTS", at + 1)) {
    std::size_t line_start = out.find('\n', at);           // end of the top border
    if (line_start == std::string::npos) break;
    line_start = out.find('\n', line_start + 1);           // end of the column header
    Frame frame;
    bool whole = false;
    while (line_start != std::string::npos) {
      const std::size_t end = out.find('\n', line_start + 1);
      if (end == std::string::npos) break;
      std::string line = out.substr(line_start + 1, end - line_start - 1);
      if (line.find("└") != std::string::npos) {
        frame.footer = std::move(line);
        whole = frame.footer.find("┘") != std::string::npos;
        break;
      }
      frame.body.push_back(std::move(line));
      line_start = end;
    }
    if (whole) all.push_back(std::move(frame));
  }
  return all;
}

class OptIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tallyglass_opt_in_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 8\naudio_alerts = false\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string replay(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return write("replay.jsonl", text);
  }

  std::unique_ptr<PtyProcess> start(const std::string& url, std::vector<std::string> extra, bool colour = false) {
    std::vector<std::string> argv = {TALLYGLASS_BINARY, "--websocket-url", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    env["NO_COLOR"] = colour ? std::optional<std::string>{} : std::optional<std::string>{"1"};
    return std::make_unique<PtyProcess>(ProcessSpec{.argv = argv, .env = env, .cwd = dir_.string()});
  }

  static void stops_cleanly(PtyProcess& p) {
    EXPECT_EQ(p.wait_exit(60s), 0) << p.err();
    EXPECT_TRUE(p.err().ends_with("\nTallyglass stopped\n")) << p.err();
  }

  // wait_for_frame waits for a whole frame that satisfies the predicate and returns it.
  static std::optional<Frame> wait_for_frame(PtyProcess& p, const std::function<bool(const Frame&)>& wanted,
                                             std::chrono::milliseconds timeout = 30s) {
    std::optional<Frame> found;
    p.wait_for([&](const std::string& out, const std::string&) {
      auto all = frames(out);
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (wanted(*it)) {
          found = *it;
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  std::filesystem::path dir_;
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST_F(OptIn, AJournalRecordedFromTheDemoReplaysToTheSameRows) {
  write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 10\naudio_alerts = false\n");
  const std::string journal = (dir_ / "session.jsonl").string();
  Frame recorded;
  std::string recorded_count;
  {
    auto demo = std::make_unique<Feed>(std::vector<std::string>{"--demo", "--rate", "40", "--ping-interval", "0"});
    ASSERT_FALSE(demo->url().empty());
    auto p = start(demo->url(), {"--journal", journal, "--show-connection"});
    ASSERT_TRUE(p->wait_for_output("- 30 alerts (", 60s)) << p->out();
    // The feed goes away: everything it sent was taken before the source saw the loss, and the
    // frame that shows the loss shows all of it.
    demo.reset();
    auto last = wait_for_frame(*p, [](const Frame& f) { return has(f.footer, "DISCONNECTED"); });
    ASSERT_TRUE(last) << p->out();
    recorded = *last;
    p->write("q");
    stops_cleanly(*p);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(recorded.footer, count, std::regex(R"(:\d\d - (\d+) alerts \()"))) << recorded.footer;
    recorded_count = count[1];
  }
  const std::string text = read_file(journal);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(text.ends_with("\n"));
  // One message per line, each a whole message as received; the rows are those on screen.
  std::size_t alerts = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("{\"type\":\"") && line.ends_with("}")) << line;
    alerts += line.starts_with("{\"type\":\"Alert\"") ? 1 : 0;
  }
  EXPECT_EQ(fmt::format("{}", alerts), recorded_count) << recorded.footer;

  // The replay, with a status report at its end that shows in the footer once everything before
  // it was taken.
  const std::string replayed = write("replayed.jsonl", text + R"({"type":"Status","data":{"connected":false}})" "\n");
  Feed feed({"--replay", replayed, "--ping-interval", "0"});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url(), {"--show-connection"});
  auto last = wait_for_frame(*p, [](const Frame& f) { return has(f.footer, "DISCONNECTED"); });
  ASSERT_TRUE(last) << p->out();
  EXPECT_TRUE(has(last->footer, " - " + recorded_count + " alerts (standard)")) << last->footer;
  EXPECT_EQ(last->body, recorded.body);
  EXPECT_EQ(last->body.size(), 20u);
  p->write("q");
  stops_cleanly(*p);
}

// A journal that fails once the run is under way (a full disk) is turned off with one ERROR
// line; the footer says "JOURNAL OFF" from then on (red, plain with NO_COLOR), and the rows go on.
TEST_F(OptIn, AJournalThatCannotBeWrittenIsTurnedOffShownInTheFooterAndTheProgramGoesOn) {
  Feed feed({"--replay", replay({alert_line("FULL")}), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  const struct {
    const char* name;
    bool colour;
    std::string note;
  } cases[] = {
      {"NO_COLOR", false, " JOURNAL OFF - "},
      {"colour", true, " \x1b[0m\x1b[91mJOURNAL OFF\x1b[0m\x1b[2m - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t offset = program_log_size();
    auto p = start(feed.url(), {"--journal", "/dev/full"}, c.colour);
    ASSERT_TRUE(p->wait_for_output("FULL", 20s)) << p->out();
    // The log is coloured too unless NO_COLOR is set: the level is matched on its own.
    const std::string error =
        "ERROR\x1b[0m Failed to write journal /dev/full: No space left on device (os error 28); the journal is off\n";
    const std::string plain_error =
        " ERROR Failed to write journal /dev/full: No space left on device (os error 28); the journal is off\n";
    auto off = wait_for_frame(*p, [&](const Frame& f) { return has(f.footer, c.note); });
    ASSERT_TRUE(off) << p->out();
    // The note leads the status, right before the clock.
    const std::string after = off->footer.substr(off->footer.find(c.note) + c.note.size());
    EXPECT_TRUE(std::regex_search(after, std::regex(R"(^\d\d:\d\d:\d\d - \d+ alerts \(standard\) - q )"))) << off->footer;
    EXPECT_TRUE(has(program_log_since(offset), c.colour ? error : plain_error)) << program_log_since(offset);
    // The rows go on after the failure, and the note stays.
    p->clear_output();
    EXPECT_TRUE(p->wait_for_output("FULL", 20s));
    auto later = wait_for_frame(*p, [](const Frame&) { return true; });
    ASSERT_TRUE(later) << p->out();
    EXPECT_TRUE(has(later->footer, c.note)) << later->footer;
    p->write("q");
    stops_cleanly(*p);
    const std::string log = program_log_since(offset);
    std::size_t errors = 0;
    for (std::size_t at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << log;
  }
}

// A journal that cannot be opened is a start-up error: exit status 1 and the error report,
// before the banner, the box or a connection. The source never connects.
TEST_F(OptIn, AJournalThatCannotBeOpenedStopsTheStart) {
  const std::string missing = (dir_ / "no" / "such" / "dir.jsonl").string();
  std::filesystem::create_directory(dir_ / "dir");
  const struct {
    std::string path;
    std::string report;
  } cases[] = {
      {missing, "Error: Failed to open journal " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {(dir_ / "dir").string(),
       "Error: Failed to open journal " + (dir_ / "dir").string() + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
  };
  const int port = free_port();
  ASSERT_GT(port, 0);
  // A listener the program would connect to: it must see no connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = start(fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port), {"--journal", c.path});
    EXPECT_EQ(p->wait_exit(30s), 1);
    EXPECT_EQ(p->err(), c.report);
    EXPECT_EQ(p->out(), "") << "the box was drawn";
  }
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the source connected";
  ::close(listener);
}

TEST_F(OptIn, TheFooterShowsTheConnectionWhileTheServerDropsAndComesBack) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string url = fmt::format("ws://127.0.0.1:{}/api/ws/alerts", port);

  // A listener that takes the connection but never answers the upgrade: still connecting.
  // Close-on-exec: the listener must not live on in the programs the test starts.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int yes = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  auto p = start(url, {"--show-connection"}, /*colour=*/true);
  ASSERT_TRUE(p->wait_for_output(" \x1b[0m\x1b[93mCONNECTING\x1b[0m\x1b[2m - ", 30s)) << p->out();

  // The listener goes: the attempt fails, and the footer counts the seconds since.
  ::close(silent);
  // Each note in its own colour, without the footer's dim, the reason of the failure after it.
  ASSERT_TRUE(p->wait_for_output(" \x1b[0m\x1b[91mDISCONNECTED 0s: ", 30s)) << p->out();
  ASSERT_TRUE(p->wait_for_output(" \x1b[0m\x1b[91mDISCONNECTED 2s: ", 30s)) << p->out();

  // The server comes up: the source reconnects (within its 5 seconds) and the note goes.
  {
    Feed feed({"--replay", replay({alert_line("BACK")}), "--loop", "--rate", "5"}, port);
    ASSERT_EQ(feed.url(), url);
    p->clear_output();
    auto normal = wait_for_frame(*p, [](const Frame& f) { return !f.body.empty() && has(f.body.front(), "BACK"); });
    ASSERT_TRUE(normal);
    EXPECT_FALSE(has(normal->footer, "DISCONNECTED")) << normal->footer;
    EXPECT_FALSE(has(normal->footer, "CONNECTING")) << normal->footer;
    EXPECT_TRUE(has(normal->footer, "\x1b[2m ")) << normal->footer;
    p->clear_output();
  }
  // It drops again: counting starts again from 0.
  ASSERT_TRUE(p->wait_for_output(" \x1b[0m\x1b[91mDISCONNECTED 0s: ", 30s)) << p->out();
  ASSERT_TRUE(p->wait_for_output(" \x1b[0m\x1b[91mDISCONNECTED 1s: ", 30s)) << p->out();
  // And comes back again.
  {
    Feed feed({"--replay", replay({alert_line("AGAIN")}), "--loop", "--rate", "5"}, port);
    ASSERT_EQ(feed.url(), url);
    p->clear_output();
    auto normal = wait_for_frame(*p, [](const Frame& f) { return !f.body.empty() && has(f.body.front(), "AGAIN"); });
    ASSERT_TRUE(normal);
    EXPECT_FALSE(has(normal->footer, "DISCONNECTED")) << normal->footer;
    p->write("q");
    stops_cleanly(*p);
  }
}

TEST_F(OptIn, PauseFreezesTheRowsWhileAlertsAreStillTakenAndRung) {
  write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 3\naudio_alerts = true\ndisplay_mode = \"compact\"\n");
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(alert_line(fmt::format("P{:03}", i)));
  Feed feed({"--replay", replay(lines), "--loop", "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());

  // Without the switch, p is just another key.
  {
    auto p = start(feed.url(), {});
    ASSERT_TRUE(p->wait_for_output("P00", 20s)) << p->out();
    p->write("p");
    p->clear_output();
    ASSERT_TRUE(p->wait_for_output(" alerts (compact)", 10s));
    EXPECT_FALSE(p->wait_for_output("PAUSED", 1500ms));
    p->write("q");
    stops_cleanly(*p);
  }

  auto p = start(feed.url(), {"--pause-key"});
  ASSERT_TRUE(p->wait_for_output("P00", 20s)) << p->out();
  p->write("p");
  auto first = wait_for_frame(*p, [](const Frame& f) { return has(f.footer, " PAUSED +0 new - "); });
  ASSERT_TRUE(first) << p->out();
  p->clear_output();
  // Alerts keep coming: counted, rung for, stored; the rows on screen stay.
  auto later = wait_for_frame(*p, [](const Frame& f) { return has(f.footer, " PAUSED +10 new - "); });
  ASSERT_TRUE(later) << p->out();
  EXPECT_EQ(later->body, first->body);
  for (const Frame& f : frames(p->out())) EXPECT_EQ(f.body, first->body) << f.footer;
  EXPECT_TRUE(has(p->out(), "\x07")) << "the bell rings while paused";

  // p again: the newest rows, and no note.
  p->write("p");
  auto resumed = wait_for_frame(*p, [](const Frame& f) { return !has(f.footer, "PAUSED"); });
  ASSERT_TRUE(resumed);
  EXPECT_NE(resumed->body, first->body);

  // Quit keys work while paused.
  p->write("p");
  ASSERT_TRUE(wait_for_frame(*p, [](const Frame& f) { return has(f.footer, " PAUSED +"); }));
  p->write("q");
  stops_cleanly(*p);
}

// A server that floods without a pause: the box keeps being drawn, and the keys are taken at once.
TEST_F(OptIn, KeysAreTakenDuringAFlood) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(alert_line(fmt::format("F{:03}", i), 'B'));
  Feed feed({"--replay", replay(lines), "--loop"});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url(), {"--pause-key"});
  ASSERT_TRUE(p->wait_for_output("F0", 30s)) << p->out();

  p->clear_output();
  p->write("p");
  auto paused = wait_for_frame(*p, [](const Frame& f) { return has(f.footer, " PAUSED +"); });
  ASSERT_TRUE(paused) << p->out().substr(0, 2000);
  // The flood goes on while paused: the count grows, the rows on screen stay.
  p->clear_output();
  auto later = wait_for_frame(*p, [&](const Frame& f) { return has(f.footer, " PAUSED +") && f.footer != paused->footer; });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, paused->body);

  p->write("q");
  stops_cleanly(*p);
}

// The banner and the legend without any of the controls, and with each set to its off value:
// the same bytes, and no filter line.
TEST_F(OptIn, WithoutTheControlsTheBannerLegendAndBoxAreAsEver) {
  Feed feed({"--replay", replay({alert_line("SAME"), alert_line("SAME"), alert_of("SAME", "squeeze")}), "--loop",
             "--rate", "20"});
  ASSERT_FALSE(feed.url().empty());
  std::vector<std::string> errs;
  std::vector<std::vector<std::string>> bodies;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--collapse", "0", "--theme", "dark"}}) {
    auto p = start(feed.url(), extra, /*colour=*/true);
    auto full = wait_for_frame(*p, [](const Frame& f) { return count_of(f.footer, " 8 alerts (") == 1; });
    ASSERT_TRUE(full) << p->out();
    bodies.push_back(full->body);
    p->write("q");
    stops_cleanly(*p);
    errs.push_back(p->err());
  }
  EXPECT_EQ(errs[0], errs[1]);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_TRUE(errs[0].starts_with("Starting Tallyglass\nConfig: tallyglass.toml\nConnection: WebSocket (" + feed.url() +
                                  ")\n\n\x1b[1mTallyglass\x1b[0m\n"))
      << errs[0];
  EXPECT_EQ(errs[0].find("Filter:"), std::string::npos);
  EXPECT_NE(bodies[0].front().find("\x1b[36m│\x1b[0m \x1b[2m("), std::string::npos) << bodies[0].front();
}

TEST_F(OptIn, TheFilterShowsOnlyTheChosenSymbolsAndKinds) {
  write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 8\naudio_alerts = true\n[filter]\nkinds = [\"squeeze\"]\n");
  std::vector<std::string> lines = {alert_of("AAPL", "hod_break"), alert_of("NVDA", "hod_break"),
                                    alert_of("tsla", "hod_break"), alert_of("AAPL", "lod_break"),
                                    alert_of("MSFT", "hod_break", 'B'), alert_of("TSLA", "squeeze"),
                                    alert_of("LAST", "hod_break")};
  Feed feed({"--replay", replay(lines), "--ping-interval", "0"});
  ASSERT_FALSE(feed.url().empty());
  // The command line replaces the file's kinds.
  auto p = start(feed.url(), {"--symbols", " aapl,TSLA , last", "--kinds", "hod_break"});
  auto last = wait_for_frame(*p, [](const Frame& f) { return !f.body.empty() && has(f.body.front(), "LAST"); });
  ASSERT_TRUE(last) << p->out();
  EXPECT_TRUE(has(last->footer, " - 3 alerts (standard) - q ")) << last->footer;
  EXPECT_TRUE(has(last->body[2], "tsla")) << last->body[2];
  EXPECT_TRUE(has(last->body[4], "AAPL")) << last->body[4];
  for (const char* dropped : {"NVDA", "MSFT", "LOD", "TSLA"}) EXPECT_FALSE(has(p->out(), dropped)) << dropped;
  // A bell for each of the three tier-A rows shown, none for the dropped ones.
  EXPECT_EQ(count_of(p->out(), "\x07"), 3u);
  EXPECT_TRUE(has(p->err(), "\nFilter: symbols AAPL, TSLA, LAST; kinds hod_break\n\n")) << p->err();
  p->write("q");
  stops_cleanly(*p);
}

TEST_F(OptIn, ConfigurationAndUsageErrorsOfTheControls) {
  const struct {
    const char* name;
    std::string toml;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {.name = "unknown kind on the command line",
       .toml = "[agent]\n[display]\n",
       .args = {"--kinds", "squeeze,hod"},
       .status = 2,
       .err = "--kinds: unknown alert kind `hod`, expected one of `hod_break`, `lod_break`, `volume_acceleration`, "
              "`top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {.name = "an empty symbol", .toml = "[agent]\n[display]\n", .args = {"--symbols", "A,,B"}, .status = 2,
       .err = "a symbol is needed before, between and after the commas"},
      {.name = "collapse beyond a day", .toml = "[agent]\n[display]\n", .args = {"--collapse", "90000"}, .status = 2,
       .err = "90000 is more than the 86400 seconds of the longest window"},
      {.name = "unknown theme", .toml = "[agent]\n[display]\n", .args = {"--theme", "white"}, .status = 2,
       .err = "unknown theme `white`, expected `dark` or `light`"},
      {.name = "unknown kind in the file",
       .toml = "[agent]\n[display]\n[filter]\nkinds = [\"squeze\"]\n",
       .args = {},
       .status = 1,
       .err = "Error: Failed to load config from tallyglass.toml\n\nCaused by:\n    0: Failed to parse config: "
              "tallyglass.toml\n    1: TOML parse error at line 4, column 10\n       unknown variant `squeze`, expected "
              "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
              "`micro_squeeze`\n"},
      {.name = "theme of the wrong type in the file",
       .toml = "[agent]\n[display]\ntheme = true\n",
       .args = {},
       .status = 1,
       .err = "TOML parse error at line 3, column 9\n       invalid type: boolean `true`, expected enum Theme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("tallyglass.toml", c.toml);
    auto p = start("ws://127.0.0.1:1/api/ws/alerts", c.args);
    EXPECT_EQ(p->wait_exit(30s), c.status) << p->err();
    EXPECT_TRUE(has(p->err(), c.err)) << p->err();
    EXPECT_FALSE(has(p->out(), "ALERTS")) << "nothing is drawn";
  }
}

TEST_F(OptIn, ARepeatCountsOnItsRowAndRingsOnce) {
  write("tallyglass.toml", "[agent]\n[display]\ndisplay_lines = 4\naudio_alerts = true\ncollapse_seconds = 5\n");
  const std::vector<std::string> lines = {
      alert_of("AAPL", "hod_break", 'A', "2026-01-05T14:30:00Z"), alert_of("TSLA", "hod_break", 'A', "2026-01-05T14:30:01Z"),
      alert_of("AAPL", "hod_break", 'A', "2026-01-05T14:30:04Z"), alert_of("AAPL", "lod_break", 'A', "2026-01-05T14:30:05Z"),
      alert_of("AAPL", "hod_break", 'A', "2026-01-05T14:30:09Z"),
      // Ten seconds after the run's last alert: the window ran out, a new row.
      alert_of("AAPL", "hod_break", 'A', "2026-01-05T14:30:19Z"), alert_of("LAST", "squeeze", 'B', "2026-01-05T14:30:20Z")};
  Feed feed({"--replay", replay(lines), "--ping-interval", "0"});
  ASSERT_FALSE(feed.url().empty());
  // The file's window, as the command line leaves it.
  auto p = start(feed.url(), {"--standard"});
  auto last = wait_for_frame(*p, [](const Frame& f) { return !f.body.empty() && has(f.body.front(), "LAST"); });
  ASSERT_TRUE(last) << p->out();
  ASSERT_EQ(last->body.size(), 8u);
  EXPECT_TRUE(has(last->body[2], ":30:19)") && has(last->body[2], "AAPL  ")) << last->body[2];
  EXPECT_TRUE(has(last->body[4], ":30:09)") && has(last->body[4], "AAPL×3")) << last->body[4];
  EXPECT_TRUE(has(last->body[6], "mL\x1b[0m") && has(last->body[6], "AAPL  ")) << last->body[6];
  EXPECT_TRUE(has(last->footer, " - 7 alerts (standard) - q ")) << last->footer;
  // The first AAPL, TSLA, the lod_break and the new AAPL row rang; the two repeats did not.
  EXPECT_EQ(count_of(p->out(), "\x07"), 4u);
  p->write("q");
  stops_cleanly(*p);
}

TEST_F(OptIn, TheLightThemeColoursTheBoxAndLegendForAWhiteBackground) {
  Feed feed({"--replay", replay({alert_line("LIGHT")}), "--loop", "--rate", "10"});
  ASSERT_FALSE(feed.url().empty());
  auto p = start(feed.url(), {"--theme", "light", "--show-connection"}, /*colour=*/true);
  auto shown = wait_for_frame(*p, [](const Frame& f) { return !f.body.empty() && has(f.body.front(), "LIGHT"); });
  ASSERT_TRUE(shown) << p->out();
  EXPECT_TRUE(has(p->out(), "\x1b[38;5;23m┌─ ALERTS ")) << p->out().substr(0, 400);
  EXPECT_TRUE(has(shown->body.front(), "\x1b[38;5;28mH\x1b[0m \x1b[38;5;28mLIGHT ")) << shown->body.front();
  EXPECT_TRUE(has(p->err(), "  \x1b[38;5;28mH\x1b[0m HOD Break  \x1b[38;5;160mL\x1b[0m LOD Break")) << p->err();
  for (const char* dark : {"\x1b[36m", "\x1b[92m", "\x1b[93m", "\x1b[2m"}) {
    EXPECT_FALSE(has(p->out(), dark)) << dark + 1;
    EXPECT_FALSE(has(p->err(), dark)) << dark + 1;
  }
  p->write("q");
  stops_cleanly(*p);
}

// The feed serving QUIC on a free loopback port with a throw-away certificate that nothing
// trusts unless told to.
class QuicFeed {
 public:
  explicit QuicFeed(std::vector<std::string> args) {
    args.insert(args.begin(), {TALLYGLASS_FEED_BINARY, "quic", "--listen", "127.0.0.1:0"});
    process_ = std::make_unique<PtyProcess>(ProcessSpec{.argv = args});
    process_->wait_for([](const std::string& out, const std::string& err) {
      return (out + err).find("serving quic://") != std::string::npos;
    }, 120s);
    const std::string text = process_->out() + process_->err();
    const auto at = text.find("quic://");
    if (at != std::string::npos) url_ = text.substr(at, text.find_first_of(" \r\n", at) - at);
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::string url_;
};

// A source that can never connect shows why in the footer, after DISCONNECTED: the text of the
// failure the log has after "WebSocket error: " or "QUIC alert error: ", cut to the footer.
TEST_F(OptIn, TheFooterShowsWhyTheSourceCannotConnect) {
  Feed keyed({"--replay", replay({alert_line("KEYED")}), "--loop", "--rate", "5", "--api-key", "right-key"});
  ASSERT_FALSE(keyed.url().empty());
  QuicFeed quic({"--replay", replay({alert_line("QUIC")}), "--loop", "--rate", "5"});
  ASSERT_FALSE(quic.url().empty());
  const int port = free_port();
  ASSERT_GT(port, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error_line;  // the log's ERROR line up to the reason
    std::string part;        // what the reason must say
  } cases[] = {
      {.name = "a refused key",
       .args = {"--websocket-url", keyed.url(), "--api-key", "wrong-key"},
       .error_line = "ERROR WebSocket error: ",
       .part = "HTTP 401 Unauthorized"},
      {.name = "a scheme the source cannot speak",
       .args = {"--websocket-url", fmt::format("http://127.0.0.1:{}/api/ws/alerts", port)},
       .error_line = "ERROR WebSocket error: ",
       .part = "http"},
      {.name = "an untrusted certificate",
       .args = {"--protocol", "quic", "--quic-url", quic.url()},
       .error_line = "ERROR QUIC alert error: ",
       .part = "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t offset = program_log_size();
    std::vector<std::string> argv = {TALLYGLASS_BINARY, "--show-connection"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::optional<std::string>> env{{"NO_COLOR", "1"}, {"SSL_CERT_FILE", std::nullopt}};
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL"}) {
      env.emplace(name, std::nullopt);
    }
    PtyProcess p(ProcessSpec{.argv = argv, .env = env, .cwd = dir_.string()});
    auto lost = wait_for_frame(p, [](const Frame& f) { return std::regex_search(f.footer, std::regex(" DISCONNECTED \\d+s: ")); },
                               60s);
    ASSERT_TRUE(lost) << p.out() << p.err();
    const std::string log = program_log_since(offset);
    const auto at = log.find(c.error_line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string reason = log.substr(at + c.error_line.size(), log.find('\n', at) - at - c.error_line.size());
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(lost->footer, shown, std::regex(" DISCONNECTED \\d+s: (.*?) - \\d\\d:\\d\\d:\\d\\d - ")))
        << lost->footer;
    const std::string text = shown[1];
    // The whole reason, or its start and "..." where the footer has no more room.
    if (text.ends_with("...") && text != reason) {
      EXPECT_TRUE(reason.starts_with(text.substr(0, text.size() - 3))) << text << "\n" << reason;
    } else {
      EXPECT_EQ(text, reason);
    }
    EXPECT_NE(reason.find(c.part), std::string::npos) << reason;
    EXPECT_EQ(lost->footer.find("\x1b[2m\x1b[91m"), std::string::npos) << "never dim red";
    p.write("q");
    stops_cleanly(p);
  }
}

// With standard output a file, each row is written once as a line of text and each news item
// once; the ticks of an idle period add nothing, and the end adds nothing.
TEST_F(OptIn, WithOutputToAFileEachRowAndNewsItemIsWrittenOnceAsText) {
  const auto plain_row = [](std::string_view symbol, char tier) {
    return fmt::format("(14:30:00)  H {:6}    $5.50   +4.76%   1.3M(  3.1x)  US          --       {} 14:30:00\n", symbol,
                       tier);
  };
  const auto news_of = [](std::string_view symbol, std::string_view headline) {
    return fmt::format(
        R"j({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":"2026-01-05T14:31:00Z","has_breaking_news":true,)j"
        R"j("articles":[{{"provider":"wire","article_id":"a1","headline":"{}","article_time":"2026-01-05T14:29:00Z",)j"
        R"j("matched_keywords":["merger"]}}],"lookback_minutes":60,"keywords":["merger"],"news_sentiment":0.8}}}})j",
        symbol, headline);
  };
  const struct {
    const char* name;
    std::string toml;
    std::vector<std::string> messages;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {.name = "rows and news, standard mode",
       .toml = "[agent]\n[display]\ndisplay_lines = 8\naudio_alerts = true\nupdate_interval_ms = 20\n",
       .messages = {alert_line("FIRST"), alert_line("SECOND", 'B'), news_of("FIRST", "Merger talks"),
                    news_of("FIRST", "Merger talks"), alert_line("LAST")},
       .args = {"--show-connection"},
       .expected = plain_row("FIRST", 'A') + plain_row("SECOND", 'B') + "NEWS FIRST >> Merger talks [merger]\n" +
                   plain_row("LAST", 'A')},
      {.name = "compact mode, a tier filter and a repeat",
       .toml = "[agent]\n[display]\ndisplay_lines = 2\ndisplay_mode = \"compact\"\nupdate_interval_ms = 20\n"
               "min_tier = \"B\"\ncollapse_seconds = 60\n",
       .messages = {alert_line("KEEP"), alert_line("DROP", 'C'), alert_line("KEEP"), alert_line("NEWER"),
                    alert_line("OLDER"), alert_line("LAST", 'B')},
       .args = {},
       .expected = plain_row("KEEP", 'A') + plain_row("KEEP×2", 'A') + plain_row("NEWER", 'A') +
                   plain_row("OLDER", 'A') + plain_row("LAST", 'B')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("tallyglass.toml", c.toml);
    Feed feed({"--replay", replay(c.messages), "--ping-interval", "0"});
    ASSERT_FALSE(feed.url().empty());
    const std::string out = (dir_ / "out.txt").string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > out.txt", TALLYGLASS_BINARY,
                                     "--websocket-url", feed.url()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"QUORVANTA_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL",
                             "NO_COLOR"}) {
      env.emplace(name, std::nullopt);
    }
    PtyProcess p(ProcessSpec{.argv = argv, .env = env, .cwd = dir_.string()});
    // The last row is written: everything before it was taken.
    ASSERT_TRUE(p.wait_for([&](const std::string&, const std::string&) { return read_file(out) == c.expected; }, 30s))
        << read_file(out);
    // An idle period of a hundred ticks or more: the file does not grow.
    const auto size = std::filesystem::file_size(out);
    EXPECT_FALSE(p.wait_for([&](const std::string&, const std::string&) { return std::filesystem::file_size(out) != size; },
                            2s));
    p.write("q");
    stops_cleanly(p);
    EXPECT_EQ(read_file(out), c.expected);
    EXPECT_EQ(std::filesystem::file_size(out), c.expected.size());
    EXPECT_TRUE(has(p.err(), "Tallyglass\x1b[0m\n")) << "the legend still goes to standard error";
  }
}

}  // namespace
}  // namespace tallyglass
