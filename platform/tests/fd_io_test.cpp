/*
 * Runs the descriptor helpers and the Unix socket calls against real files, links, FIFOs, pipes
 * and sockets, and checks both the data and the exact error that comes back. Expected errors are
 * errno values or the text IoError builds from them, so a refusal for the wrong reason fails too.
 * Stream tests close the writing end before they expect a complete read, because end of file is
 * what finishes one. Tests that change signal handling affect the whole process, so the order of
 * restoring, closing and joining matters there.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/unix_socket.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;
using fd_io::Links;

namespace {

// Owns both ends, so a test can close one early with reset() to signal end of file and leave the
// other to the destructor.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Folds success and failure into one string so that a table can hold either outcome. The "read "
// prefix keeps file content from passing for an error message.
std::string error_of(const std::expected<std::string, IoError>& r) { return r ? "read " + *r : r.error().display(); }

// Has to be a real handler, even an empty one: an ignored signal would not interrupt a blocked
// call, and the default action of SIGUSR1 would end the process.
void on_signal(int) {}

}  // namespace

TEST(ReadFileBounded, ReadsRegularFilesUpToTheLimitOnly) {
    TempDir dir;
    const auto file = dir.path() / "file";
    write_text(file, "0123456789");
    fs::create_symlink(file, dir.path() / "link");
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no writer: opening must not wait

    const std::string not_regular = IoError::from_errno(EINVAL).display();
    const std::string too_large = IoError::from_errno(EFBIG).display();
    // The ten-byte file is read whole at limit 10 and fails at limit 9, rather than coming back
    // cut to nine bytes. The link to /dev/zero must fail for its type: a reader that only counted
    // bytes would report EFBIG instead.
    const struct {
        fs::path path;
        std::size_t limit;
        Links links;
        std::string outcome;
    } cases[] = {
        {file, 10, Links::NoFollow, "read 0123456789"},
        {file, 9, Links::NoFollow, too_large},
        {dir.path() / "link", 10, Links::NoFollow, IoError::from_errno(ELOOP).display()},
        {dir.path() / "link", 10, Links::Follow, "read 0123456789"},
        {dir.path() / "zero", 10, Links::Follow, not_regular},
        {dir.path() / "fifo", 10, Links::NoFollow, not_regular},
        {dir.path(), 10, Links::NoFollow, not_regular},
        {dir.path() / "missing", 10, Links::NoFollow, IoError::from_errno(ENOENT).display()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(fd_io::read_file_bounded(c.path, c.limit, c.links)), c.outcome) << c.path;

    // Relative to a directory fd, as the record readers open their entries.
    UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // This overload is called without a Links argument, and the next check shows that it then
    // refuses a symbolic link in the last component.
    EXPECT_EQ(error_of(fd_io::read_file_bounded(at.get(), "file", 64)), "read 0123456789");
    EXPECT_EQ(error_of(fd_io::read_file_bounded(at.get(), "link", 64)), IoError::from_errno(ELOOP).display());
}

TEST(OpenRegularFileForWriting, CreatesOrAppendsToRegularFilesOnly) {
    TempDir dir;
    const auto file = dir.path() / "file";
    write_text(file, "kept");
    fs::create_symlink(dir.path() / "target", dir.path() / "dangling");
    fs::create_symlink(file, dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no reader: opening must not wait

    // The four bytes already there must survive: "kept" plus "+more" gives "kept+more", which
    // rules out both truncation and writing from offset 0.
    auto appended = fd_io::open_regular_file_for_writing(file, fd_io::Access::Append, 0600);
    ASSERT_TRUE(appended) << appended.error().display();
    ASSERT_TRUE(fd_io::write_all(appended->fd.get(), "+more"));
    EXPECT_EQ(read_text(file), "kept+more");
    auto created = fd_io::open_regular_file_for_writing(dir.path() / "new", fd_io::Access::ReadWrite, 0600);
    ASSERT_TRUE(created) << created.error().display();
    // The mask drops the file type bits. Mode 0600 has no group or other bits, so a usual umask
    // such as 022 leaves it unchanged.
    EXPECT_EQ(created->status.st_mode & 0777, 0600u);

    // A link is refused with ELOOP whether or not its target exists. ENXIO is what a non-blocking
    // open for writing gives on a FIFO that nobody reads, so this table must run before the reader
    // below is opened.
    const struct {
        fs::path path;
        int error;
    } refused[] = {{dir.path() / "dangling", ELOOP}, {dir.path() / "link", ELOOP}, {dir.path() / "fifo", ENXIO},
                   {dir.path(), EISDIR}};
    for (const auto& c : refused) {
        auto r = fd_io::open_regular_file_for_writing(c.path, fd_io::Access::Append, 0600);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().raw_os_error(), c.error) << c.path;
    }
    // With a reader the FIFO opens, and is refused as no regular file.
    UniqueFd reader(::open((dir.path() / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The reader must still be open here. It lets the open itself succeed, so the error changes
    // from ENXIO to EINVAL, which comes from the file type.
    auto fifo = fd_io::open_regular_file_for_writing(dir.path() / "fifo", fd_io::Access::Append, 0600);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().raw_os_error(), EINVAL);
    EXPECT_FALSE(fs::exists(dir.path() / "target")) << "nothing is created through a link";
    EXPECT_EQ(read_text(file), "kept+more");
}

TEST(ReadAll, StopsOneByteBeyondTheLimitOfAStream) {
    // One size at the limit of 5 and one just above it. Both fit in the pipe's buffer, so the
    // write finishes without a concurrent reader.
    for (const std::size_t sent : {std::size_t{5}, std::size_t{6}}) {
        Pipe p;
        ASSERT_TRUE(fd_io::write_all(p.write.get(), std::string(sent, 'x')));
        // Without this close, the five-byte case would wait for more input: only end of file tells
        // a stream that stops at the limit from one that goes on.
        p.write.reset();
        EXPECT_EQ(error_of(fd_io::read_all(p.read.get(), 5)),
                  sent == 5 ? "read xxxxx" : IoError::from_errno(EFBIG).display());
    }
}

TEST(WriteAllReadAll, MoveMoreThanAPipeHoldsAndSurviveInterruptions) {
    // A handler without SA_RESTART makes a blocked read or write fail with EINTR.
    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    // 4 << 20 is 4,194,304 bytes, far beyond the usual 65,536 of a Linux pipe, so the writer
    // blocks repeatedly until the reader drains it.
    const std::string bytes(4 << 20, 'v');
    Pipe p;
    // Taken outside the lambda, where it names the thread that will read; inside, it would name
    // the writer.
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        // The signals are sent before the first byte, while the reader is likely to be blocked on
        // an empty pipe. The pauses spread them over about 50 ms.
        for (int i = 0; i < 5; ++i) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)fd_io::write_all(p.write.get(), bytes);
        p.write.reset();
    });
    auto got = fd_io::read_all(p.read.get());
    // Should the read fail, the writer must not block for ever, nor end the test program.
    const auto pipe_disposition = ::signal(SIGPIPE, SIG_IGN);
    // Closing the read end turns a blocked write into EPIPE. SIGPIPE has to be ignored before
    // this, and the old dispositions may return only after the join, while no write can still
    // raise it.
    p.read.reset();
    writer.join();
    ::signal(SIGPIPE, pipe_disposition);
    ::sigaction(SIGUSR1, &old, nullptr);
    // Checked only after the join, because a failed ASSERT returns at once and destroying a
    // joinable std::thread terminates the program.
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_EQ(*got, bytes);
}

// Three bytes arrive for a buffer of four. The shortfall must be reported as an error, not as a
// short count that a caller could overlook.
TEST(ReadExact, EndOfFileFirstIsAnError) {
    Pipe p;
    ASSERT_TRUE(fd_io::write_all(p.write.get(), "abc"));
    p.write.reset();
    char buffer[4];
    auto r = fd_io::read_exact(p.read.get(), buffer, sizeof buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
}

TEST(SendAll, APeerThatWentAwayIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd mine(fds[0]);
    ::close(fds[1]);
    // With SIGPIPE at its default, a plain write here would end the test program.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    // The call has to keep the signal from being raised itself, since the disposition is the
    // default here, and report the closed peer as EPIPE.
    auto r = fd_io::send_all(mine.get(), "lost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), EPIPE);
}

TEST(UnixSocket, ListensConnectsAndRefusesWhatDoesNotFit) {
    TempDir dir;
    const auto path = dir.path() / "s";
    auto listener = unix_socket::listen(path, 1);
    ASSERT_TRUE(listener) << listener.error().display();
    // Connecting succeeds before accept4 is called because the kernel queues the connection on the
    // listener, so one thread can play both sides.
    auto client = unix_socket::connect(path);
    ASSERT_TRUE(client) << client.error().display();
    UniqueFd served(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served);
    ASSERT_TRUE(fd_io::send_all(client->get(), "ping"));
    client->reset();
    EXPECT_EQ(error_of(fd_io::read_all(served.get())), "read ping");
    // The client is closed by now, so the answer must come from the connection itself. A failed
    // lookup becomes ~0u, which does not match the test's user id.
    EXPECT_EQ(unix_socket::peer_uid(served.get()).value_or(~0u), ::geteuid());

    // The last component alone is as long as sun_path, so with the directory in front the whole
    // path cannot fit and must be refused, not shortened.
    const fs::path too_long = dir.path() / std::string(sizeof(sockaddr_un{}.sun_path), 'x');
    // The calls run while this table is built, with the listener still alive and its socket file
    // in place; that is why listening again on the same path gives EADDRINUSE.
    const struct {
        std::expected<UniqueFd, IoError> result;
        int error;
    } failures[] = {
        {unix_socket::listen(path, 1), EADDRINUSE},
        {unix_socket::connect(dir.path() / "missing"), ENOENT},
        {unix_socket::listen(too_long, 1), ENAMETOOLONG},
        {unix_socket::connect(too_long), ENAMETOOLONG},
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error().raw_os_error(), f.error);
    }
}
