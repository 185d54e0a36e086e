/*
 * Checks the record file by which a running process registers itself as an independent service,
 * and the lookup of a process's executable. The registration object owns the file: creating it
 * writes the record and destroying it removes the record. HOME is set for each stage because
 * registering depends on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/updater/independent_service.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;
namespace records = velloro::platform::independent_service;
namespace registration = velloro::platform::updater::independent_service;

namespace {

// The mask keeps the nine permission bits and drops the file type that st_mode also carries.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace

TEST(IndependentServiceRegistration, WritesAPrivateRecordAndRemovesIt) {
    TempDir home;
    // The null pointer stands for an unset HOME and "" for one that is set but empty; both must be
    // refused. The cast gives both list elements the same type.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        auto no_home = registration::register_independent_service();
        ASSERT_FALSE(no_home);
        EXPECT_EQ(no_home.error().display(), "User home is unavailable");
        EXPECT_TRUE(no_home.error().is(PlatformError::Kind::Invalid));
    }

    ::setenv("HOME", home.path().c_str(), 1);
    fs::create_directories(*records::directory());
    ::chmod(records::directory()->c_str(), 0755);  // an existing, wider directory is narrowed
    // Lives outside the scope so the file's removal can be checked after the registration is
    // destroyed.
    fs::path path;
    {
        auto reg = registration::register_independent_service();
        ASSERT_TRUE(reg) << reg.error().display();
        auto self = process_snapshot(static_cast<std::uint32_t>(::getpid()));
        ASSERT_TRUE(self);
        // The start time is part of the name, so a later process that reuses the id gets a
        // different file.
        path = *records::directory() / records::file_name(self->pid, self->started_at_micros);
        EXPECT_EQ(reg->path(), path);
        EXPECT_EQ(read_text(path), records::encode({self->pid, self->started_at_micros, self->executable.string()}));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(*records::directory()), 0700u);

        auto twice = registration::register_independent_service();  // never overwritten
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().display(), "File exists (os error 17)");
        // The refused second attempt names the same file and must not delete it.
        EXPECT_TRUE(fs::exists(path));
        // Ownership passes to the new object, whose destruction at the end of the scope removes
        // the file.
        auto moved = std::move(*reg);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));

    {  // a record deleted meanwhile ends quietly
        auto reg = registration::register_independent_service();
        ASSERT_TRUE(reg);
        fs::remove(reg->path());
    }
    ::unsetenv("HOME");
}

TEST(IndependentServiceRegistration, ExecutablePathOfAProcess) {
    auto self = updater::process::process_executable_path(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self) << self.error().display();
    EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe"));
    // Fits a signed 32-bit process id but lies far above the highest id Linux hands out, so no
    // process can have it.
    auto none = updater::process::process_executable_path(0x7FFFFFF0u);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(PlatformError::Kind::NotFound));
}
