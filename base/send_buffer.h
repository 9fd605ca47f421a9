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
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tallyglass {

class SendBuffer {
 public:
  // append queues a copy of `bytes` after everything queued so far.
  void append(std::string_view bytes) { append({bytes}); }

  // append queues a copy of the pieces, one after the other, as one chunk: a message and its
  // header cost one allocation and no copy beforehand to join them.
  void append(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    if (size == 0) return;
    Chunk chunk{std::make_unique<char[]>(size), size};
    std::size_t at = 0;
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(chunk.bytes.get() + at, piece.data(), piece.size());
      at += piece.size();
    }
    chunks_.push_back(std::move(chunk));
    end_ += size;
    held_ += size;
  }

  // unsent fills `parts` with views of the bytes not yet handed over, in order, one per chunk
  // (at most parts.size() of them); returns how many it filled.
  std::size_t unsent(std::span<std::string_view> parts) const {
    std::size_t filled = 0;
    std::uint64_t chunk_start = base_;
    for (std::size_t i = first_; i < chunks_.size(); ++i) {
      const Chunk& chunk = chunks_[i];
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
    while (first_ < chunks_.size() && base_ + chunks_[first_].size <= offset) {
      base_ += chunks_[first_].size;
      held_ -= chunks_[first_].size;
      chunks_[first_].bytes.reset();
      ++first_;
    }
    // Released chunks are dropped from the front once they are all gone or most of the list.
    if (first_ == chunks_.size()) {
      chunks_.clear();
      first_ = 0;
    } else if (first_ > 16 && first_ * 2 > chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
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
  // A vector rather than a deque: an empty one allocates nothing, and most streams hold one
  // chunk. Chunks before first_ are released.
  std::vector<Chunk> chunks_;
  std::size_t first_ = 0;
  std::uint64_t base_ = 0;  // stream offset of the first kept chunk
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  std::size_t held_ = 0;
};

}  // namespace tallyglass
