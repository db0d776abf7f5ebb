// The live objects behind one kind of opaque handle. A handle the host passes
// in is only ever dereferenced after it was found here, so a null, freed or
// made-up handle gives an error result instead of a crash.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace vornix::stub {

template <class T>
class HandleRegistry {
 public:
  // Keeps the object alive until remove(); the object's address is its handle.
  void* add(std::shared_ptr<T> object) {
    void* handle = object.get();
    std::lock_guard lock(mutex_);
    live_[handle] = std::move(object);
    return handle;
  }

  // The live object, or empty. Takes the lock only for a hash look-up and
  // allocates nothing, so the audio thread may call it.
  std::shared_ptr<T> find(const void* handle) const {
    if (handle == nullptr) return {};
    std::lock_guard lock(mutex_);
    const auto found = live_.find(handle);
    return found == live_.end() ? std::shared_ptr<T>{} : found->second;
  }

  // Forgets the handle; the caller gets the last registry reference (empty
  // when the handle was not live).
  std::shared_ptr<T> remove(const void* handle) {
    if (handle == nullptr) return {};
    std::lock_guard lock(mutex_);
    const auto found = live_.find(handle);
    if (found == live_.end()) return {};
    std::shared_ptr<T> object = std::move(found->second);
    live_.erase(found);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<T>> live_;
};

}  // namespace vornix::stub
