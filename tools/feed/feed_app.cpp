#include "tools/feed/feed_app.h"

#include "tools/feed/quic_feed.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace tallyglass::feed {

int feed_main(int argc, char** argv) {
  CLI::App app{"tallyglass-feed: serves demo or recorded alert streams for tallyglass"};
  app.require_subcommand(1);
  const std::vector<FeedCommand> commands{
      set_up_ws(app),
      set_up_amqp(app),
      set_up_quic(app),
  };
  try {
    app.parse(argc, argv);
    for (const FeedCommand& c : commands) {
      if (c.command->parsed() && c.check) c.check();
    }
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every usage error with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  for (const FeedCommand& c : commands) {
    if (c.command->parsed()) return c.run();
  }
  return 2;  // not reached: one subcommand is required
}

}  // namespace tallyglass::feed
