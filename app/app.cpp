#include "app/app.h"

#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <string_view>
#include <variant>

#include "app/cli.h"
#include "app/error_report.h"
#include "app/journal.h"
#include "app/logging.h"
#include "app/run_loop.h"
#include "app/startup.h"
#include "config/config.h"

namespace tallyglass {
namespace {

// Terminal writes are best effort: a closed or full stream is not a reason to stop.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_app(int argc, const char* const* argv) {
  // A closed standard output or a peer gone mid-write is handled where the
  // write fails; it must never end the program by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file grown past the size limit (the journal, the log): the write fails and is
  // handled there, instead of the signal ending the program with the terminal left raw.
  std::signal(SIGXFSZ, SIG_IGN);

  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    write_all(STDOUT_FILENO, exit->out);
    write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);

  auto loaded = Config::from_file(args.config);
  if (!loaded) {
    Error failure = Error::wrap(fmt::format("Failed to load config from {}", args.config), loaded.error());
    write_all(STDERR_FILENO, format_error_report(failure));
    return 1;
  }
  Config config = std::move(*loaded);
  apply_overrides(config, args);

  install_file_logging(kLogPath, colour_wanted());

  StartupPlan plan = plan_startup(config, args);

  // A URL or key that would change the request it goes into stops the start, before anything
  // is sent.
  if (auto checked = check_connection_settings(plan.settings); !checked) {
    write_all(STDERR_FILENO, format_error_report(checked.error()));
    return 1;
  }

  // A journal that was asked for and cannot be kept stops the start, before anything runs: the
  // record of the day would otherwise be missing without anyone seeing it.
  std::shared_ptr<JournalFile> journal;
  if (config.journal.path) {
    auto opened = JournalFile::open(*config.journal.path);
    if (!opened) {
      write_all(STDERR_FILENO, format_error_report(opened.error()));
      return 1;
    }
    journal = std::move(*opened);
  }

  write_all(STDERR_FILENO, banner_text(args.config, plan, config.rabbitmq.url, config.filter));

  if (auto failure = run_program(std::move(config), std::move(plan), std::move(journal))) {
    write_all(STDERR_FILENO, format_error_report(*failure));
    return 1;
  }
  return 0;
}

}  // namespace tallyglass
