// geometry.hpp — sizes and positions in logical pixels, and the monitors that hold them.
#pragma once
#include <optional>
#include <string>

namespace velloro::framework {

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    int x = 0;
    int y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A point that need not lie on a pixel (the pointer).
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    Position position{};
    Size size{};
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    std::optional<std::string> name{};  // the connector or model name, when the display reports one
    Rect frame{};                       // the whole monitor
    Rect work_area{};                   // without panels and docks
    double scale_factor = 1.0;
};

}  // namespace velloro::framework
