// The run of the program after startup: the start-up of the run (display,
// event channel, shutdown signal, interrupt watcher, alert source, raw mode),
// the main loop, and the shutdown sequence.
//
//   boost::asio::io_context io;
//   auto outcome = run_program(std::move(config), std::move(plan), journal);   // its own runtime
//   if (outcome) { print(format_error_report(*outcome)); return 1; }
//   return 0;
#pragma once

#include <memory>
#include <optional>

#include "app/journal.h"
#include "app/startup.h"
#include "base/error.h"
#include "config/config.h"

namespace tallyglass {

// run_program runs the start-up of the run, the loop and the shutdown on a
// runtime of two threads (one on a machine with one core): the main loop's strand
// and the source's each have a thread to run on. The journal, when one was opened,
// records what the source receives until the source has ended, and is closed then;
// the footer shows when it was turned off. Returns the error that ends the
// program with status 1 (a failed start-up, a source that could not go on, or
// "The main loop failed" over the exception that ended the run), or nothing
// after a clean stop.
std::optional<Error> run_program(Config config, StartupPlan plan, std::shared_ptr<JournalFile> journal);

}  // namespace tallyglass
