#pragma once
// The shell's registry of managed objects: managers, coordinators and markers shared by
// reference, registered once at start-up (or later by an initialiser) and fetched by type.
// Any thread may call; the lock is held only for the lookup or the insertion.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velto::commands {

class ManagedState {
 public:
  // Registers `object` unless one of the type is already there; returns false (and drops the
  // new object) in that case, so the first registration wins.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;  // guarded by mu_
};

}  // namespace velto::commands
