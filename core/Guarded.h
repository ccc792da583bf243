// A value shared between the GUI thread and the network threads: every access holds the value's
// own mutex, readers get a copy, so no caller ever holds a reference into shared state.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace zelqa {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the current value.
    T get() const {
        std::lock_guard lock(mutex);
        return value;
    }

    // Replaces the value; the old one is destroyed after the lock is released.
    void set(T newValue) {
        {
            std::lock_guard lock(mutex);
            std::swap(value, newValue);
        }
    }

    // A copy of one member of the value, and its replacement: for a value whose members are read
    // and written one at a time and reset together.
    template <typename M>
    M get(M T::*member) const {
        std::lock_guard lock(mutex);
        return value.*member;
    }
    // The member's type alone decides the value's: std::nullopt or a literal converts to it.
    template <typename M>
    void set(M T::*member, std::type_identity_t<M> newValue) {
        {
            std::lock_guard lock(mutex);
            std::swap(value.*member, newValue);
        }
    }

    // Runs `fn(value)` under the lock, for a read-modify-write that must not lose a concurrent
    // change. `fn` must not touch this same Guarded (it would deadlock).
    template <typename Fn>
    decltype(auto) update(Fn&& fn) {
        std::lock_guard lock(mutex);
        return std::forward<Fn>(fn)(value);
    }

    // Runs `fn(const value&)` under the lock, to read a part without copying the whole.
    template <typename Fn>
    decltype(auto) read(Fn&& fn) const {
        std::lock_guard lock(mutex);
        return std::forward<Fn>(fn)(std::as_const(value));
    }

private:
    mutable std::mutex mutex;
    T value{};
};

}  // namespace zelqa
