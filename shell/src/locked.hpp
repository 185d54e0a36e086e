// locked.hpp — a value with its own mutex; the value is reached only through a held lock.
#pragma once
#include <mutex>
#include <utility>

namespace velloro::shell {

template <class T> class Locked {
public:
    template <class... A> explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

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

}  // namespace velloro::shell
