// SendBuffer holds the bytes queued on one outgoing stream of a transport that keeps pointers
// into what it has sent until the peer acknowledges it (a QUIC stack retransmits lost data
// from the caller's memory, without a copy of its own). Every appended piece is copied once
// into a chunk of its own that is never moved, grown or changed, and released whole once the
// peer has acknowledged all of it; so a byte handed over keeps its address for as long as it
// may be sent again.
//
//   tallyglass::SendBuffer out;
//   out.append("{\"action\":\"pong\"}\n");
//   std::array<std::string_view, 8> parts;
//   std::size_t n = out.unsent(parts);        // views of what is not yet handed over
//   out.mark_sent(bytes_taken);               // the transport took that many of them
//   out.acknowledge(acknowledged_offset);     // the peer has every byte below this offset
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string_view>

namespace tallyglass {

class SendBuffer {
 public:
  // append queues a copy of `bytes` after everything queued so far.
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    Chunk chunk{std::make_unique<char[]>(bytes.size()), bytes.size()};
    std::memcpy(chunk.bytes.get(), bytes.data(), bytes.size());
    chunks_.push_back(std::move(chunk));
    end_ += bytes.size();
    held_ += bytes.size();
  }

  // unsent fills `parts` with views of the bytes not yet handed over, in order, one per chunk
  // (at most parts.size() of them); returns how many it filled.
  std::size_t unsent(std::span<std::string_view> parts) const {
    std::size_t filled = 0;
    std::uint64_t chunk_start = base_;
    for (const Chunk& chunk : chunks_) {
      if (filled == parts.size()) break;
      const std::uint64_t chunk_end = chunk_start + chunk.size;
      if (sent_ < chunk_end) {
        const auto skip = static_cast<std::size_t>(sent_ > chunk_start ? sent_ - chunk_start : 0);
        parts[filled++] = std::string_view(chunk.bytes.get() + skip, chunk.size - skip);
      }
      chunk_start = chunk_end;
    }
    return filled;
  }

  // mark_sent records that the next `bytes` unsent bytes were handed over.
  void mark_sent(std::uint64_t bytes) { sent_ = std::min(end_, sent_ + bytes); }

  // acknowledge records that the peer has every byte below stream offset `offset`, and
  // releases the chunks that lie wholly below it.
  void acknowledge(std::uint64_t offset) {
    while (!chunks_.empty() && base_ + chunks_.front().size <= offset) {
      base_ += chunks_.front().size;
      held_ -= chunks_.front().size;
      chunks_.pop_front();
    }
  }

  // sent_offset is the stream offset up to which bytes were handed over.
  std::uint64_t sent_offset() const { return sent_; }
  // end_offset is the stream offset after the last byte queued.
  std::uint64_t end_offset() const { return end_; }
  // all_sent is true when every queued byte has been handed over.
  bool all_sent() const { return sent_ == end_; }
  // held is how many bytes are kept: queued, or handed over and not yet acknowledged.
  std::size_t held() const { return held_; }

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  std::deque<Chunk> chunks_;
  std::uint64_t base_ = 0;  // stream offset of the first kept chunk
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  std::size_t held_ = 0;
};

}  // namespace tallyglass
