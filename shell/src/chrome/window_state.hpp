// window_state.hpp — the frame of window "main" and its file main-window-state.json.
//
// For now the store remembers nothing: capturing, writing and restoring the frame come later; the
// window events and the exit already call these in their places.
#pragma once
#include <filesystem>
#include <memory>

#include <velloro/framework/window.hpp>

namespace velloro::shell::chrome::window_state {

class Store {
public:
    static std::shared_ptr<Store> load(const std::filesystem::path& data_dir);

    // Records the window's current frame.
    void capture(const framework::Window& window);
    // Writes the last captured frame now, if it changed.
    void flush();
    // Puts a new window where the saved frame says.
    void restore(const framework::Window& window);

private:
    std::filesystem::path path_;
};

}  // namespace velloro::shell::chrome::window_state
