#include <gtest/gtest.h>

#include "shell_test_support.hpp"
#include "velloro/platform/command.hpp"
#include "web/page_bridge.hpp"

namespace nav = velloro::shell::web::navigation;

TEST(PageBridge, WritesTheConfigurationIntoAScriptThatParses) {
    const std::string script = nav::initialization_script(125, "42-17");
    EXPECT_TRUE(script.starts_with("window.__VELLORO_DESKTOP_SHELL__ = true;\n"));
    EXPECT_NE(script.find("__velloroDesktopShellInit({\"appOrigin\":\"velloro-app://localhost\",\"bootId\":\"42-17\","
                          "\"initialZoomPercent\":125,\"isMacos\":true,\"isWindows\":false,\"loading\":\"/loading.html\","
                          "\"onboarding\":\"/onboarding.html\",\"sidebarBrowserVersion\":1,\"supportsSidebarBrowser\":true,"
                          "\"zoomLadder\":[50,67,75,80,90,100,110,125,150,175,200]});"),
              std::string::npos);
    EXPECT_EQ(script.find("__VELLORO_CONFIG__"), std::string::npos);

    TempDir tmp;
    write_text(tmp.path() / "bridge.js", nav::initialization_script(100, "a\"b</script>"));
    auto checked = velloro::platform::Command("node").arg("--check").arg((tmp.path() / "bridge.js").string()).output();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->status.success()) << checked->stderr_bytes;
}
