// Shared state that can be reached only while its lock is held.
#pragma once

#include <mutex>
#include <utility>

namespace larkspin {

template <class T> class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    // Runs fn with the value while the lock is held and returns what fn returns. Never call another
    // subsystem from inside fn.
    template <class Fn> decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }
    template <class Fn> decltype(auto) with(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

} // namespace larkspin
