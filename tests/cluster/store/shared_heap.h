// The memory that holds everything the servers have in common. The launcher maps it and then forks
// them, so it lies at the same address in all of them and survives any one. Plain pointers and
// virtual functions therefore work in it, but nothing in it may point to a process's own heap:
// use the containers below, never std::string or a message.
//
// One lock guards all of it, allocation included.

#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs::test::shared {

// Once, before anything else here. It reserves addresses; memory is taken as it is used, and goes
// with the last process.
void MapHeap();

class Lock {
 public:
  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
};

void* Allocate(size_t bytes);
void Free(void* memory, size_t bytes);

template <typename T>
struct Allocator {
  using value_type = T;

  Allocator() = default;
  template <typename Other>
  Allocator(const Allocator<Other>&) {}

  T* allocate(size_t count) { return static_cast<T*>(Allocate(count * sizeof(T))); }
  void deallocate(T* memory, size_t count) { Free(memory, count * sizeof(T)); }

  bool operator==(const Allocator&) const = default;
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
template <typename T>
using Vector = std::vector<T, Allocator<T>>;
template <typename T>
using Deque = std::deque<T, Allocator<T>>;
// One with String keys is searched with a string_view.
template <typename Key, typename Value>
using Map = std::map<Key, Value, std::less<>, Allocator<std::pair<const Key, Value>>>;

// Unlike a String it has no terminator, so a block takes exactly its size; unlike a Vector with an
// allocator of its own, it is filled by memcpy.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { Assign({}); }

  void Assign(std::string_view bytes);
  std::string_view View() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The base of a class that std::make_unique is to place in this heap.
struct Object {
  virtual ~Object() = default;

  static void* operator new(size_t bytes) { return Allocate(bytes); }
  static void operator delete(void* memory, size_t bytes) { Free(memory, bytes); }
};

}  // namespace tovi::fs::test::shared
