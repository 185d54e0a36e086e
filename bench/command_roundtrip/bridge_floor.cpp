// The floor of the command round-trip benchmark: window "main" of a minimal framework program, with the
// framework's own bridge and a handler that answers every command with null at once.
// Usage: bridge_floor <url>   (loopback pages are admitted)
#include <cstdio>
#include <string>

#include "velloro/framework.hpp"

namespace fw = velloro::framework;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bridge_floor <url>\n");
        return 2;
    }
    const std::string url = argv[1];
    fw::Builder builder;
    builder.invoke_handler([](fw::App&, fw::Webview&, fw::Invocation&, fw::Responder& responder) {
        responder.resolve(nullptr);
        return true;
    });
    builder.setup([url](fw::App& app) -> std::expected<void, std::string> {
        auto window = app.create_window({.label = "main", .title = "bridge floor", .inner_size = {1140, 800}, .visible = true},
                                        {.url = url});
        if (!window) return std::unexpected(window.error().message);
        return {};
    });
    fw::Context context;
    context.program_name = "bridge-floor";
    context.capabilities = {{"floor", {"main"}, true, {"http://127.0.0.1:*/*"}}};
    auto application = std::move(builder).build(std::move(context));
    if (!application) {
        std::fprintf(stderr, "bridge_floor: %s\n", application.error().message.c_str());
        return 1;
    }
    return application->run(nullptr);
}
