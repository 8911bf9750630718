// The shared state holders the commands borrow. The application registers each holder once at
// start-up; bodies get shared access to the holder itself (never a copy) and take its own lock
// when they need its contents.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "base/log.hpp"

namespace quillmere::commands {

// The holder kinds as the command table names them.
enum class HolderKind : std::uint8_t { Store, Spool, Crypto, Http, Drive, Handoff };
inline constexpr std::size_t kHolderKinds = 6;

class StateRegistry {
 public:
  // Registers the holder of a kind, replacing an earlier one. Start-up only (not locked).
  template <class T>
  void put(HolderKind kind, std::shared_ptr<T> holder) {
    auto& slot = slots_[static_cast<std::size_t>(kind)];
    slot.type = std::type_index(typeid(T));
    slot.ptr = std::move(holder);
  }

  bool has(HolderKind kind) const { return slots_[static_cast<std::size_t>(kind)].ptr != nullptr; }

  // The holder of a kind, or nullptr when none was registered. Asking with a type other than
  // the registered one is a programming error.
  template <class T>
  T* get(HolderKind kind) const {
    const auto& slot = slots_[static_cast<std::size_t>(kind)];
    if (!slot.ptr) return nullptr;
    if (slot.type != std::type_index(typeid(T))) QM_PANIC("holder asked for with the wrong type");
    return static_cast<T*>(slot.ptr.get());
  }

  // The holder of a kind when one of this type was registered, else nullptr: for a step that
  // runs on any host, including one that registers other holders under the same kinds.
  template <class T>
  T* find(HolderKind kind) const {
    const auto& slot = slots_[static_cast<std::size_t>(kind)];
    if (!slot.ptr || slot.type != std::type_index(typeid(T))) return nullptr;
    return static_cast<T*>(slot.ptr.get());
  }

 private:
  struct Slot {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> ptr;
  };
  std::array<Slot, kHolderKinds> slots_{};
};

}  // namespace quillmere::commands
