/*
 * Hands out memory blocks for datagrams and keeps returned ones for reuse. Copy and Largest get a
 * block through Take, which prefers an idle one; Return puts it back or lets it be freed. The idle
 * lists are indexed by room, and IndexFor maps a size to its list.
 */
#include "noctild/extension/datagram_pool.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace noctild::extension {
namespace {

// The index of the smallest room that holds n bytes.
size_t IndexFor(size_t n) {
  // 513 bytes round up to 1024, whose 10 trailing zero bits less the 9 of 512 give index 1; 65536
  // gives 7, the last list. Callers must not pass more than kLargest.
  const size_t room = std::bit_ceil(n < DatagramPool::kSmallest ? DatagramPool::kSmallest : n);
  return static_cast<size_t>(std::countr_zero(room) - std::countr_zero(DatagramPool::kSmallest));
}

}  // namespace

Datagram::Datagram(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  data_ = new uint8_t[bytes.size()];
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = room_ = bytes.size();
}

Datagram::Datagram(size_t room) : room_(room) {
  if (room == DatagramPool::kLargest) {
    void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    mapped_ = true;
  } else {
    data_ = new uint8_t[room];
  }
}

Datagram& Datagram::operator=(Datagram&& other) noexcept {
  // Without this check a self-move would free the block it is about to keep.
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void Datagram::Free() {
  if (data_ == nullptr) return;
  // The flag decides, not the room: a copy of exactly 65536 bytes made by the span constructor is
  // on the heap.
  if (mapped_) {
    ::munmap(data_, room_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

DatagramPool::DatagramPool() {
  // Reserving each list's full bound here is what keeps push_back in Return from allocating.
  for (std::vector<Datagram>& idle : idle_) idle.reserve(kIdlePerSize);
  idle_[kSizes - 1].reserve(kIdleLargest);
}

Datagram DatagramPool::Take(size_t index) {
  {
    std::lock_guard lk(mu_);
    std::vector<Datagram>& idle = idle_[index];
    if (!idle.empty()) {
      Datagram block = std::move(idle.back());
      idle.pop_back();
      return block;
    }
  }
  // Allocates after the lock is released, so a slow mapping does not hold up other threads.
  return Datagram(kSmallest << index);
}

Datagram DatagramPool::Copy(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Datagram();
  if (bytes.size() > kLargest) return Datagram(bytes);  // no room of the pool's holds it
  Datagram block = Take(IndexFor(bytes.size()));
  std::memcpy(block.data(), bytes.data(), bytes.size());
  block.SetSize(bytes.size());
  return block;
}

Datagram DatagramPool::Largest() {
  return Take(kSizes - 1);
}

void DatagramPool::Return(Datagram block) {
  const size_t room = block.room();
  // Turns away empty blocks (room 0) and exact-size ones such as 900. They are freed when the
  // parameter is destroyed, as is a block whose list is full, by then outside the lock.
  if (room < kSmallest || room > kLargest || !std::has_single_bit(room)) return;
  block.SetSize(0);
  std::lock_guard lk(mu_);
  const size_t index = IndexFor(room);
  std::vector<Datagram>& idle = idle_[index];
  if (idle.size() < (index == kSizes - 1 ? kIdleLargest : kIdlePerSize)) {
    idle.push_back(std::move(block));
  }
}

size_t DatagramPool::Idle() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const std::vector<Datagram>& idle : idle_) n += idle.size();
  return n;
}

}  // namespace noctild::extension
