// channel.hpp — a queue between threads with any number of senders and one receiver. A send fails once
// the receiver is gone; a receive ends once every sender is gone and the queue is empty. A waker ends the
// receiver's waits that ask for it without sending a value.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velloro::shell::app::channel {

namespace detail {
template <class T> struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool woken = false;  // kept until a wait that asks for wakes sees it
};
}  // namespace detail

template <class T> class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
    }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T> class Waker {
public:
    explicit Waker(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    void wake() const {
        std::lock_guard lock(state_->mutex);
        state_->woken = true;
        state_->ready.notify_all();
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T> class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; nothing once every sender is gone and nothing is queued.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        return value;
    }

    enum class Wait { Received, Timeout, Closed, Woken };
    // Like `receive`, but waits at most `limit`; the value, when one came, goes to `value`.
    Wait receive_for(std::chrono::milliseconds limit, std::optional<T>* value = nullptr) {
        return timed_receive(limit, value, false);
    }
    // Like `receive_for`, but a wake that no such wait has seen and `forget_wake` has not dropped also ends
    // it (Woken, when nothing is queued).
    Wait receive_for_or_wake(std::chrono::milliseconds limit, std::optional<T>* value = nullptr) {
        return timed_receive(limit, value, true);
    }
    Waker<T> waker() const { return Waker<T>(state_); }
    // Drops a wake that no wait has seen yet.
    void forget_wake() {
        std::lock_guard lock(state_->mutex);
        state_->woken = false;
    }
    // Drops what is queued; how many values there were.
    std::size_t drain() {
        std::lock_guard lock(state_->mutex);
        const std::size_t n = state_->items.size();
        state_->items.clear();
        return n;
    }

private:
    Wait timed_receive(std::chrono::milliseconds limit, std::optional<T>* value, bool wakes) {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, limit, [&] {
                return !state_->items.empty() || state_->senders == 0 || (wakes && state_->woken);
            }))
            return Wait::Timeout;
        if (wakes) state_->woken = false;
        if (!state_->items.empty()) {
            if (value) *value = std::move(state_->items.front());
            state_->items.pop_front();
            return Wait::Received;
        }
        return state_->senders == 0 ? Wait::Closed : Wait::Woken;
    }
    void close() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velloro::shell::app::channel
