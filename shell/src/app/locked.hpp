// locked.hpp — a value with its own mutex; the value is reached only through a held lock.
#pragma once
#include <mutex>
#include <utility>

namespace velloro::shell::app {

template <class T> class Locked {
public:
    // Not explicit, so a struct built with designated initialisers may leave a locked field out.
    Locked() : value_() {}
    template <class A, class... B>
    explicit Locked(A&& first, B&&... rest) : value_(std::forward<A>(first), std::forward<B>(rest)...) {}

    class Guard {
    public:
        explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
        T& operator*() const noexcept { return value_; }
        T* operator->() const noexcept { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace velloro::shell::app
