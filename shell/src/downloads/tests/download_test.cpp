/*
 * Checks that a newly created manager holds no downloads and hands out 1 as its first webview id.
 */
#include <gtest/gtest.h>

#include "downloads/download.hpp"

TEST(Downloads, ManagerStartsEmpty) {
    auto manager = velloro::shell::downloads::DownloadManager::create();
    EXPECT_EQ(manager->active_count(), 0u);
    EXPECT_EQ(manager->completed_count(), 0u);
    EXPECT_EQ(manager->webview_download_count(), 0u);
    EXPECT_EQ(manager->next_webview_download_id(), 1u);
}
