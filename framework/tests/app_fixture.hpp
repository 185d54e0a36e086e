// app_fixture.hpp — runs a real application under the harness's display with a deadline, collecting
// what the test pages report through the "report" command.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velloro/framework.hpp"

namespace fw = velloro::framework;

struct Reports {
    std::mutex mutex;
    std::vector<nlohmann::json> items;
    void add(nlohmann::json j) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(j));
    }
    std::vector<nlohmann::json> all() {
        std::lock_guard lock(mutex);
        return items;
    }
};

inline fw::Context test_context(fw::AssetTable assets) {
    fw::Context c;
    c.program_name = "framework-tests";
    c.assets = std::move(assets);
    c.content_security_policy = "default-src 'self' 'unsafe-inline' http://127.0.0.1:*; connect-src *";
    c.capabilities = {{"test", {"main"}, true, {"http://127.0.0.1:*/*"}}};
    return c;
}

inline fw::Asset html(std::string_view text) { return fw::Asset{text, "text/html; charset=utf-8"}; }

// Ends the application with code 124 if it is still running after `seconds`.
inline void arm_deadline(const fw::App& app, int seconds) {
    std::thread([app, seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        app.exit(124);
    }).detach();
}

// Runs `task` on the main thread after `ms` milliseconds.
inline void after(const fw::App& app, int ms, std::function<void()> task) {
    std::thread([app, ms, task = std::move(task)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (void)app.dispatch(task);
    }).detach();
}

// A window "cover" of 600 x 500 pixels at `at`, over a test's smaller window; raised and placed again
// once mapped, in case the window manager placed it elsewhere.
inline std::expected<fw::Window, fw::Error> cover_at(const fw::App& app, fw::Position at) {
    auto cover = app.create_window({.label = "cover", .inner_size = {600, 500}, .position = at, .visible = true,
                                    .decorations = false},
                                   {.url = "about:blank"});
    if (cover)
        after(app, 200, [cover = *cover, at] {
            (void)cover.set_position(at);
            (void)cover.present();
        });
    return cover;
}

// Checks `ready` on the main thread every 50 ms until it holds (then runs `then`) or `ms` pass.
inline void when(const fw::App& app, std::function<bool()> ready, std::function<void()> then, int ms = 5000) {
    if (ready()) {
        then();
        return;
    }
    if (ms <= 0) {
        ADD_FAILURE() << "condition not reached in time";
        app.exit(125);
        return;
    }
    after(app, 50, [app, ready, then, ms] { when(app, ready, then, ms - 50); });
}
