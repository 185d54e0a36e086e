// The tray icon as a desktop's tray host sees it over D-Bus, on a bus of the test's own with the watcher
// stand-in: the item's properties and image, its menu, clicks on the icon and on menu items, and
// registering again with a watcher that comes back.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>

#include "app_fixture.hpp"
#include "private_bus.hpp"
#include "status_notifier.hpp"
#include "temp_files.hpp"
#include "test_waits.hpp"

namespace {

using fw::MenuEntry;
using velloro::testing::TrayHost;

// A 32 x 32 PNG whose every pixel is (r, g, b, a).
std::vector<std::uint8_t> png(guint8 r, guint8 g, guint8 b, guint8 a) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    // The fill colour is packed as 0xRRGGBBAA, so (0x10, 0x20, 0x30, 0x80) becomes 0x10203080.
    gdk_pixbuf_fill(image, (guint32(r) << 24) | (guint32(g) << 16) | (guint32(b) << 8) | a);
    gchar* bytes = nullptr;
    gsize size = 0;
    // GdkPixbuf allocates the buffer and hands it over, so its bytes are copied into the vector
    // before g_free releases them.
    gdk_pixbuf_save_to_buffer(image, &bytes, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    g_free(bytes);
    g_object_unref(image);
    return out;
}


TEST(Tray, TheDesktopSeesTheItemItsMenuAndItsClicks) {
    velloro::testing::TempDir dir("tray-test");
    velloro::testing::PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.address().empty());
    // Before anything in this process reaches the session bus.
    velloro::testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto first_log = dir.path() / "watcher-1.log", second_log = dir.path() / "watcher-2.log";
    // Held by pointer so that the desktop thread can end this watcher in the middle of the test
    // and start another.
    auto watcher = std::make_unique<velloro::testing::Watcher>(VELLORO_STANDIN_WATCHER, bus.address(), first_log);
    ASSERT_TRUE(watcher->ready());

    // Guards clicks and items while the app runs: the tray's handlers append to them, and the
    // desktop thread polls items from outside the main thread. The test body reads them only after
    // run() returns.
    std::mutex mutex;
    std::vector<std::string> clicks, items;
    nlohmann::json seen;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 60);
        // Three bytes are no image, so creation has to fail at once instead of leaving an item
        // without an icon.
        EXPECT_FALSE(fw::create_tray(app, {.id = "broken", .icon_png = {1, 2, 3}})) << "an image that does not decode";
        auto menu = fw::create_menu(app, fw::MenuKind::Popup,
                                    {MenuEntry::item("one", "One"), MenuEntry::separator(),
                                     MenuEntry::submenu("More", {MenuEntry::item("two", "Two_2")})});
        if (!menu) return std::unexpected(menu.error().message);
        auto created = fw::create_tray(app, {
            .id = "test-tray",
            .icon_png = png(0x10, 0x20, 0x30, 0x80),
            .tooltip = "Tip",
            .menu = *menu,
            .menu_on_left_click = false,
            .on_icon_event = [&](const fw::App& a, const fw::TrayIconEvent& e) {
                EXPECT_TRUE(a.on_main_thread());
                std::lock_guard lock(mutex);
                // Recorded as `button state x,y`, with the enums as numbers, so a left click at
                // (5, 6) reads `0 0 5,6`.
                clicks.push_back(fmt::format("{} {} {},{}", static_cast<int>(e.button), static_cast<int>(e.state),
                                             e.position.x, e.position.y));
            },
            .on_menu_event = [&](const fw::App&, const fw::MenuEvent& e) {
                std::lock_guard lock(mutex);
                items.push_back(e.id);
            },
        });
        if (!created) return std::unexpected(created.error().message);

        // The desktop's side, off the main thread, which serves the item meanwhile.
        std::thread([&, app] {
            TrayHost host(bus.address());
            std::vector<std::string> registered;
            // The predicate assigns as it polls, so `registered` keeps the list from the last
            // attempt and needs no second query after the wait.
            velloro::testing::eventually([&] { return !(registered = host.items()).empty(); }, std::chrono::seconds(10));
            ASSERT_EQ(registered.size(), 1u);
            const std::string entry = registered[0];
            seen["entry"] = entry;
            seen["id"] = host.item_text(entry, "Id");
            seen["status"] = host.item_text(entry, "Status");
            seen["category"] = host.item_text(entry, "Category");
            seen["menu_path"] = host.item_text(entry, "Menu");
            auto is_menu = host.item_property(entry, "ItemIsMenu");
            seen["item_is_menu"] = is_menu && g_variant_get_boolean(is_menu.get());
            auto tooltip = host.item_property(entry, "ToolTip");
            const char* title = nullptr;
            // The StatusNotifierItem tooltip is a tuple of icon name, pixmaps, title and text, so
            // index 2 is the title. `&s` borrows the string from the variant, which must stay
            // alive until the text is copied into seen.
            if (tooltip) g_variant_get_child(tooltip.get(), 2, "&s", &title);
            seen["tooltip"] = title ? title : "";
            auto pixmaps = host.item_property(entry, "IconPixmap");
            // Exactly one pixmap is expected. With none or several, seen has no `pixmap` key and
            // the comparison at the end fails.
            if (pixmaps && g_variant_n_children(pixmaps.get()) == 1) {
                velloro::testing::VariantPtr first(g_variant_get_child_value(pixmaps.get(), 0));
                gint32 w = 0, h = 0;
                GVariant* bytes = nullptr;
                // `@ay` hands back a reference of its own to the byte array, which is why bytes is
                // unreferenced by hand below.
                g_variant_get(first.get(), "(ii@ay)", &w, &h, &bytes);
                gsize n = 0;
                const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
                // Records the size, the byte count and the first pixel, copied while bytes still
                // owns the data. For the 32 x 32 icon that is 32, 32, 4096 and 80 10 20 30 in hex:
                // the alpha that came last in the PNG now leads.
                seen["pixmap"] = {w, h, n, std::vector<int>(data, data + 4)};
                g_variant_unref(bytes);
            }
            seen["menu"] = host.menu(entry);
            // Each D-Bus method must arrive as its own button: Activate as 0, ContextMenu as 1 and
            // SecondaryActivate as 2. Distinct coordinates show that every call keeps its own
            // position.
            host.click_icon(entry, "Activate", 5, 6);
            host.click_icon(entry, "ContextMenu", 7, 8);
            host.click_icon(entry, "SecondaryActivate", 9, 10);
            // Items are found by the label the menu publishes, where `Two_2` has become `Two__2`.
            // Clicking the second item first shows that events follow the clicks and not the
            // menu's order.
            host.click_menu_item(entry, velloro::testing::menu_item_id(seen["menu"], "Two__2"));
            host.click_menu_item(entry, velloro::testing::menu_item_id(seen["menu"], "One"));

            // The desktop's watcher goes and another comes: the item registers with it.
            watcher.reset();
            // A log of its own means that the first record in it can only come from the item
            // registering again.
            velloro::testing::Watcher again(VELLORO_STANDIN_WATCHER, bus.address(), second_log);
            EXPECT_TRUE(again.ready());
            seen["registered_again"] = velloro::testing::eventually(
                [&] { return host.items() == std::vector<std::string>{entry}; }, std::chrono::seconds(10));
            // Menu events reach the handler on another thread, so the test waits for both before
            // it ends the loop that delivers them.
            velloro::testing::eventually([&] { std::lock_guard lock(mutex); return items.size() == 2; },
                                       std::chrono::seconds(5));
            app.exit(0);
        }).detach();
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);

    // The bus name carries the process id and the item's number, here 1; the object path follows
    // it.
    EXPECT_EQ(seen["entry"], fmt::format("org.kde.StatusNotifierItem-{}-1/StatusNotifierItem", ::getpid()));
    EXPECT_EQ(seen["id"], "test-tray");
    EXPECT_EQ(seen["status"], "Active");
    EXPECT_EQ(seen["category"], "ApplicationStatus");
    EXPECT_EQ(seen["menu_path"], "/MenuBar");
    EXPECT_EQ(seen["item_is_menu"], false) << "the primary click is the icon handler's";
    EXPECT_EQ(seen["tooltip"], "Tip");
    // ARGB in network byte order.
    EXPECT_EQ(seen["pixmap"], nlohmann::json({32, 32, 32 * 32 * 4, {0x80, 0x10, 0x20, 0x30}}));
    const nlohmann::json& menu = seen["menu"];
    ASSERT_EQ(menu["children"].size(), 3u) << menu.dump();
    EXPECT_EQ(menu["children"][0]["label"], "One");
    EXPECT_EQ(menu["children"][1]["type"], "separator");
    EXPECT_EQ(menu["children"][2]["label"], "More");
    EXPECT_EQ(menu["children"][2]["children-display"], "submenu");
    // In the D-Bus menu protocol a single underscore marks the access key and a doubled one stands
    // for a literal underscore, so the label has to be escaped on its way out.
    EXPECT_EQ(menu["children"][2]["children"][0]["label"], "Two__2") << "an underscore is not an access key";
    EXPECT_EQ(clicks, (std::vector<std::string>{"0 0 5,6", "1 0 7,8", "2 0 9,10"}));
    EXPECT_EQ(items, (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(seen["registered_again"], true);
    EXPECT_EQ(velloro::testing::read_json_lines(second_log).at(0)["service"],
              fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()));
}

}  // namespace
