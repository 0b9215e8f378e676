// The lock that can be poisoned: a mutex around a value that remembers when a holder left
// the locked region while an exception unwound through it. The flag never clears; every later
// acquisition still gets the lock and is told, so each user decides whether to go on.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace strimlet {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class PoisonLock {
  public:
    class Guard {
      public:
        Guard(PoisonLock& owner)
            : owner_(&owner),
              lock_(owner.mutex_),
              unwinding_at_entry_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // An exception that started after we took the lock is unwinding through us: the
            // value may be half-changed, so later holders must know.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) {
                owner_->poisoned_.store(true, std::memory_order_relaxed);
            }
        }

        bool poisoned() const { return owner_->poisoned_.load(std::memory_order_relaxed); }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        PoisonLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_at_entry_;
    };

    template <typename... Args>
    explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Blocks until the lock is free. The guard reports whether an earlier holder failed inside.
    Guard lock() { return Guard(*this); }
    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

    // Takes the lock and never gives it back, for a process about to end: whoever held it has
    // finished, and no one else gets it.
    void hold_until_exit() { mutex_.lock(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace strimlet
