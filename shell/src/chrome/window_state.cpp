#include "chrome/window_state.hpp"

namespace velloro::shell::chrome::window_state {

std::shared_ptr<Store> Store::load(const std::filesystem::path& data_dir) {
    auto store = std::make_shared<Store>();
    store->path_ = data_dir / "main-window-state.json";
    return store;
}

void Store::capture(const framework::Window&) {}

void Store::flush() {}

void Store::restore(const framework::Window&) {}

}  // namespace velloro::shell::chrome::window_state
