// page_view.hpp — a real WebKitGTK window that serves the embedded asset table at velloro-app://localhost,
// with the content security policy on every reply, for tests of the pages themselves.
#pragma once
#include <string>

namespace page_view {

class PageView {
public:
    PageView();
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    // Loads velloro-app://localhost<path_and_query>; `document_start_script` runs first in every document
    // (a stand-in for the native page bridge, or empty). False when the load did not finish in time.
    bool load(const std::string& path_and_query, const std::string& document_start_script = {});

    // Runs the body of an async JavaScript function in the page and returns its result as text
    // (the body should return a string), or "error: <message>".
    std::string run(const std::string& async_body);

    // Resizes the window's content to width by height and lets the page lay out again.
    void resize(int width, int height);

    // Writes the visible part of the page as PNG.
    bool snapshot(const std::string& png_path);

private:
    struct State;
    State* state_;
};

}  // namespace page_view
