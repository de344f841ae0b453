// The blocks datagrams live in, and their pool.
//
// A Datagram is one datagram's block: the datagram's bytes in room of its own, owned by whoever
// holds it (the reader, then the intake queue, then the processing thread), moved and never
// copied. DatagramPool reuses the blocks: a reader takes one for each datagram and the
// processing thread gives it back once the datagram is done, so a steady flow allocates nothing
// and touches no fresh memory (freed to the allocator on another thread, the blocks' pages would
// go back to the kernel whenever the queue drains, and every burst would fault them in again, page
// by page, which costs more than the copy itself).
//
// A block's room is the next power of two from 512 bytes to 64 KiB of its datagram, so at most
// twice the datagram. Blocks of the largest room are pages mapped for them alone, so a block freed
// gives its memory back at once and blocks freed on one thread never sit in the heap of another
// (the readers' heaps would otherwise each grow to what a flood once held). Each room keeps at
// most kIdlePerSize idle blocks (the largest kIdleLargest; 10 MiB in all); blocks beyond that, and
// blocks of any other room, are freed. `mu_` guards the idle lists; nothing else is done under
// it, and returning never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace noctild::extension {

class Datagram {
 public:
  Datagram() = default;
  // A block holding a copy of the bytes, in room of exactly their size.
  explicit Datagram(std::span<const uint8_t> bytes);
  Datagram(const std::vector<uint8_t>& bytes) : Datagram(std::span<const uint8_t>(bytes)) {}
  Datagram(Datagram&& other) noexcept { *this = std::move(other); }
  Datagram& operator=(Datagram&& other) noexcept;
  ~Datagram() { Free(); }

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }
  size_t size() const { return size_; }
  size_t room() const { return room_; }
  // The room, for a read to fill; then SetSize says how much it filled.
  uint8_t* data() { return data_; }
  // REQUIRES: n <= room().
  void SetSize(size_t n) { size_ = n; }

 private:
  friend class DatagramPool;
  // A block of the room: mapped pages of its own for the largest room, from the heap otherwise.
  explicit Datagram(size_t room);
  void Free();

  uint8_t* data_ = nullptr;  // room_ bytes, of which the first size_ are the datagram
  size_t size_ = 0;
  size_t room_ = 0;
  bool mapped_ = false;
};

class DatagramPool {
 public:
  static constexpr size_t kSmallest = 512;
  static constexpr size_t kLargest = 65536;
  static constexpr size_t kSizes = 8;  // 512 B to 64 KiB
  static constexpr size_t kIdlePerSize = 32;
  static constexpr size_t kIdleLargest = 128;

  DatagramPool();
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  // A block holding a copy of the bytes (no block for no bytes); more than kLargest bytes get a
  // block of exactly their size, which Return frees.
  Datagram Copy(std::span<const uint8_t> bytes);
  // An empty block of the largest room, for a read to fill.
  Datagram Largest();
  // Takes a block back once its datagram is done.
  void Return(Datagram block);
  // Idle blocks in all (for tests).
  size_t Idle() const;

 private:
  Datagram Take(size_t index);

  mutable std::mutex mu_;
  std::array<std::vector<Datagram>, kSizes> idle_;  // GUARDED_BY(mu_); by room, smallest first
};

}  // namespace noctild::extension
