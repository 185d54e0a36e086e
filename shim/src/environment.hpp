// environment.hpp — the process environment read once, as bytes, in its order.
//
// The shim decides from the environment it started with; child environments are built from
// it explicitly (no setenv), and tests hand in their own.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloro::shim {

class Environment {
public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    static Environment from_process();
    Environment() = default;
    explicit Environment(Entries entries) : entries_(std::move(entries)) {}
    Environment(std::initializer_list<std::pair<std::string, std::string>> entries) : entries_(entries) {}

    // The value of the first entry of that name; "set" includes an empty value.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    bool is_set(std::string_view name) const noexcept { return get(name).has_value(); }
    bool equals(std::string_view name, std::string_view value) const noexcept {
        auto v = get(name);
        return v && *v == value;
    }
    bool set_and_non_empty(std::string_view name) const noexcept {
        auto v = get(name);
        return v && !v->empty();
    }
    const Entries& entries() const noexcept { return entries_; }

private:
    Entries entries_;
};

}  // namespace velloro::shim
