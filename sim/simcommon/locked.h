// A value that the network thread reads while a caller changes it: a
// simulator's answering policy.
#pragma once

#include <mutex>
#include <utility>

namespace sim {

template <typename T>
class Locked {
  public:
    explicit Locked(T value) : value_(std::move(value)) {}

    // A copy, so that no lock is held while it is used.
    T get() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }
    // Runs `change` on the value under the lock.
    template <typename Change>
    void change(Change &&change) {
        std::lock_guard<std::mutex> lock(mu_);
        change(value_);
    }

  private:
    mutable std::mutex mu_;
    T value_;
};

}  // namespace sim
