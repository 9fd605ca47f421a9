// message_journal.h: MessageJournal, where a source hands every message it received and decoded,
// as it was received: the ServerMessage text of the WebSocket and QUIC sources, the
// EvaluatedAlert body of the broker source. The program's journal writes them to a file, one per
// line, so that a recorded session can be replayed; the sources only know this interface and
// get it through their settings (a null journal: nothing is recorded).
//
//   if (journal != nullptr) journal->record(text);   // after the text was decoded
#pragma once

#include <string_view>

namespace tallyglass {

// MessageJournal takes messages from a source's task. record never blocks on input or output
// and never fails: a journal that cannot keep up or cannot write drops what it cannot keep.
class MessageJournal {
 public:
  virtual ~MessageJournal() = default;
  virtual void record(std::string_view message) = 0;
};

}  // namespace tallyglass
