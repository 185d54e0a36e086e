/*
 * Checks the path of a command from a page's script through the invoke handler and back to its
 * promise. The first test makes one call for each way a command can end, the second makes many
 * calls at once whose answers come back out of order. In both, the page collects what it received
 * and sends it in a final "report" command, which stores it and ends the run. The expectations are
 * checked after run() has returned, when the handler no longer writes to the results.
 */
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"

namespace {

// The calls run one after another, each failure caught and kept as a value, so one rejection does
// not keep the report from being sent. `failType` records whether the rejection is a plain string
// or an Error object.
constexpr std::string_view caller_page = R"(<!doctype html><html><body><script>
(async () => {
  const out = {};
  out.marker = document.documentElement.hasAttribute('data-velloro-framework');
  out.echo = await window.__velloroInvoke('echo', { n: 7, s: 'ü' });
  try { await window.__velloroInvoke('fail', {}); } catch (e) { out.fail = e; out.failType = typeof e; }
  try { await window.__velloroInvoke('nope', {}); } catch (e) { out.unknown = e; }
  try { await window.__velloroInvoke('echo', 5); } catch (e) { out.notObject = e; }
  out.late = await window.__velloroInvoke('late', {});
  try { await window.__velloroInvoke('dropped', {}); } catch (e) { out.dropped = e; }
  await window.__velloroInvoke('report', out);
})();
</script></body></html>)";

TEST(Invoke, PageCallsCommandsAndGetsAnswersAndBareErrors) {
    Reports reports;
    fw::Builder builder;
    builder.invoke_handler([&](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& responder) {
        if (inv.command == "echo") {
            // Echoes the arguments with the context the framework attached, so the page can report
            // both. It would resolve any arguments, so the rejection expected for `5` has to come
            // from the framework and not from here.
            responder.resolve({{"args", inv.args},
                               {"url", inv.context.url},
                               {"window", inv.context.window_label},
                               {"main", inv.context.is_main_frame}});
        } else if (inv.command == "fail") {
            responder.reject("boom: the bare text");
        } else if (inv.command == "late") {
            // Answered later from the pool, off the main thread.
            EXPECT_TRUE(app.spawn_blocking([responder] {
                // The lambda holds its own copy of the responder, since it runs on after the
                // handler has returned; the sleep makes that the likely order.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                responder.resolve("from the pool");
            }));
        } else if (inv.command == "dropped") {
            // Not answered at all: the framework still settles the promise.
        } else if (inv.command == "report") {
            reports.add(inv.args);
            responder.resolve(nullptr);
            app.exit(0);
        } else {
            // False means the command is not known here; the page then gets the "not found"
            // rejection. The "dropped" branch returns true instead and so ends in a different
            // error.
            return false;
        }
        return true;
    });
    builder.setup([](fw::App& app) -> std::expected<void, std::string> {
        auto w = app.create_window({.label = "main", .title = "t", .inner_size = {400, 300}, .visible = true},
                                   {.url = fw::asset_url("/caller.html")});
        if (!w) return std::unexpected(w.error().message);
        arm_deadline(app, 20);
        return {};
    });
    auto application = std::move(builder).build(test_context({{"caller.html", html(caller_page)}}));
    ASSERT_TRUE(application) << application.error().message;
    ASSERT_EQ(application->run(nullptr), 0);

    auto all = reports.all();
    ASSERT_EQ(all.size(), 1u);
    const auto& r = all[0];
    EXPECT_EQ(r["marker"], true);
    EXPECT_EQ(r["echo"]["args"], nlohmann::json({{"n", 7}, {"s", "ü"}}));
    EXPECT_EQ(r["echo"]["url"], "velloro-app://localhost/caller.html");
    EXPECT_EQ(r["echo"]["window"], "main");
    EXPECT_EQ(r["echo"]["main"], true);
    EXPECT_EQ(r["fail"], "boom: the bare text");
    EXPECT_EQ(r["failType"], "string");
    EXPECT_EQ(r["unknown"], "command nope not found");
    EXPECT_EQ(r["notObject"], "invalid args for command `echo`: the arguments must be an object");
    EXPECT_EQ(r["late"], "from the pool");
    EXPECT_EQ(r["dropped"], "the command ended without an answer");
}

}  // namespace

namespace {

TEST(Invoke, ManyCallsAnsweredOutOfOrderFromThePoolEachGetTheirOwnAnswer) {
    constexpr int calls = 120;
    // Written by the handler during run() and read after it.
    nlohmann::json got;
    fw::Builder builder;
    builder.invoke_handler([&](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& responder) {
        if (inv.command == "square") {
            int n = inv.args.at("n").get<int>();
            EXPECT_TRUE(app.spawn_blocking([responder, n] {
                // Spreads the answers over 0 to 22 ms in an order unlike that of the calls: n = 1
                // sleeps 14 ms, n = 2 only 5 ms, n = 3 19 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds((n * 37) % 23));
                if (n % 7 == 0) responder.reject("no multiples of seven: " + std::to_string(n));
                else responder.resolve(n * n);
                // No square is -1, so if this answer replaced the first, the comparison below
                // would show it.
                responder.resolve(-1);  // a second answer is ignored
            }));
            return true;
        }
        if (inv.command == "report") {
            got = inv.args;
            responder.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return false;
    });
    builder.setup([](fw::App& app) -> std::expected<void, std::string> {
        auto w = app.create_window({.label = "main", .title = "t"}, {.url = fw::asset_url("many.html")});
        if (!w) return std::unexpected(w.error().message);
        arm_deadline(app, 20);
        return {};
    });
    // The script asks for n = 0 to 119. Each rejection is turned into a value, because Promise.all
    // would otherwise fail at the first one; it keeps the results in call order, whatever order
    // they arrive in.
    auto page = std::string(R"(<script>
      (async () => {
        const all = await Promise.all([...Array()") + std::to_string(calls) + R"().keys()].map(n =>
          window.__velloroInvoke('square', { n }).then(v => v, e => e)));
        window.__velloroInvoke('report', { all });
      })();</script>)";
    auto application = std::move(builder).build(test_context({{"many.html", html(page)}}));
    ASSERT_TRUE(application);
    ASSERT_EQ(application->run(nullptr), 0);
    ASSERT_EQ(got["all"].size(), static_cast<size_t>(calls));
    for (int n = 0; n < calls; ++n) {
        // Zero counts as a multiple of seven, so the first entry is already a rejection.
        if (n % 7 == 0) {
            EXPECT_EQ(got["all"][n], "no multiples of seven: " + std::to_string(n));
        } else {
            EXPECT_EQ(got["all"][n], n * n);
        }
    }
}

}  // namespace
