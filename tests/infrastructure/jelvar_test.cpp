/*
 * Runs the Jelvar TCP client against a real listener on the loopback address. Most tests follow
 * one order on a single thread: Service listens, the Jelvar constructor connects, and accept()
 * then picks up the waiting connection. Service has to exist first, because the client connects
 * while it is being constructed. From there the tests exchange bytes, or close one side and check
 * how the other reports it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <ferrask/infrastructure/jelvar.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
using ferrask::Bytes;

namespace {

// Turns "does this call compile" into a value, so the refused argument types can be checked
// without breaking the build.
template <class T>
concept Sendable = requires(fi::Jelvar& j, T t) { j.send(t); };
static_assert(Sendable<std::string>);
static_assert(Sendable<const char*>);
static_assert(!Sendable<Bytes>);
// A null literal would otherwise convert to const char*, so it has to be rejected separately.
static_assert(!Sendable<std::nullptr_t>);

// The local service on 127.0.0.1:5080, one connection at a time.
class Service {
public:
    Service() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets bind succeed while an earlier connection on this port is still in TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(fi::Jelvar::kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Once listen succeeds, the kernel completes handshakes by itself. That is why a client
        // can connect before accept() runs on the same thread.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen on 5080");
        }
    }
    ~Service() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    void accept() {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 500 ms, so a client that never connects fails the test instead of blocking
        // it.
        if (poll(&p, 1, 500) != 1) throw std::runtime_error("no connection");
        conn_ = ::accept(fd_, nullptr, nullptr);
    }
    // Reads until `n` bytes came or the peer is quiet for 0.5 s.
    std::string read(std::size_t n) {
        std::string got;
        char buf[65536];
        // The result can be longer than `n`, because each recv takes whatever fits the buffer.
        // Surplus bytes therefore show up in the callers' comparisons.
        while (got.size() < n) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) break;
            const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    void write(const std::string& s) { ASSERT_EQ(::send(conn_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    void hangUp() {
        ::close(conn_);
        // Keeps the destructor from closing the same descriptor number again, which might belong
        // to something else by then.
        conn_ = -1;
    }

private:
    int fd_ = -1;
    int conn_ = -1;
};

using JelvarTest = ts::NetworkTest;

}  // namespace

TEST_F(JelvarTest, ConnectsOnceAndSendsUtf8) {
    Service svc;
    fi::Jelvar j(ferrask::Options{{"timeout", 10.0}});
    svc.accept();
    // The option asked for 10.0, yet the member stays at 3.
    EXPECT_EQ(j.timeout, 3);
    EXPECT_EQ(j.ip, "localhost");
    EXPECT_EQ(j.port, 5080);
    j.send("h\xC3\xA9llo");
    EXPECT_EQ(svc.read(6), "\x68\xc3\xa9\x6c\x6c\x6f");
    EXPECT_TRUE(j.contextExit());
    // An empty message puts nothing on the wire: the next read must give exactly "again".
    j.send("");
    j.send("again");  // the context left the connection open
    EXPECT_EQ(svc.read(5), "again");
}

TEST_F(JelvarTest, WritesALargeMessageWhole) {
    Service svc;
    fi::Jelvar j;
    svc.accept();
    std::string big(24 << 20, '\0');
    // Neighbouring blocks differ because the pattern's period is 26: 65536 % 26 is 16, so skipping
    // or repeating a 64 KiB block shifts the letters by 16.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // The reader starts late, so the kernel's buffers fill and the writer
    // has to go on from where a write stopped.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = svc.read(big.size());
    });
    j.send(big);
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool, so a mismatch does not print two 24 MiB strings.
    EXPECT_TRUE(got == big);
}

TEST_F(JelvarTest, ReceivesAtMostSizeThenEmptyAtEof) {
    Service svc;
    fi::Jelvar j;
    svc.accept();
    svc.write("0123456789");
    const Bytes first = j.recv_resp(4, 0.5);
    ASSERT_FALSE(first.empty());
    // TCP keeps no message boundaries, so a read may return fewer than 4 bytes even though ten
    // were written.
    EXPECT_LE(first.size(), 4u);
    EXPECT_EQ(first[0], '0');
    // Bytes already sent are still delivered before the end of the stream, so hanging up here
    // loses nothing.
    svc.hangUp();
    std::size_t total = first.size();
    // If the first read took 4 bytes, the loop gets 4, then 2, then an empty result. Even at one
    // byte per read, the nine left and the empty one fit in ten rounds.
    for (int i = 0; i < 10; ++i) {
        const Bytes more = j.recv_resp(4, 0.5);
        if (more.empty()) break;
        total += more.size();
    }
    EXPECT_EQ(total, 10u);
    EXPECT_TRUE(j.recv_resp(4, 0.5).empty());
}

TEST_F(JelvarTest, QuietPeerTimesOutWhenAWaitIsGiven) {
    Service svc;
    fi::Jelvar j;
    svc.accept();
    // Silence raises an error, whereas a closed peer gives an empty result, so a caller can tell
    // the two apart.
    EXPECT_EQ(ts::errorText<ferrask::ConnectionError>([&] { j.recv_resp(4, 0.1); }), "timed out");
}

TEST_F(JelvarTest, ClosedPeerRaisesInsteadOfKillingTheProcess) {
    Service svc;
    fi::Jelvar j;
    svc.accept();
    svc.hangUp();
    bool raised = false;
    // The first write after the peer closed may still be accepted; the
    // reset it provokes makes a later one fail.
    for (int i = 0; i < 50 && !raised; ++i) {
        try {
            // Writing to a reset connection raises SIGPIPE by default, which would end the whole
            // test program. The failure has to arrive as an exception instead.
            j.send("ping");
        } catch (const ferrask::ConnectionError& e) {
            raised = true;
            const std::string what = e.what();
            EXPECT_TRUE(what == "[Errno 32] Broken pipe" || what == "[Errno 104] Connection reset by peer") << what;
        }
        // Gives the peer's reset time to arrive; fifty rounds allow about 250 ms in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(raised);
}

TEST_F(JelvarTest, RefusedConnection) {
    // No Service is running, so nothing listens on the port and the constructor itself throws.
    EXPECT_EQ(ts::errorText<ferrask::ConnectionError>([] { fi::Jelvar j; }), "[Errno 111] Connection refused");
}

TEST_F(JelvarTest, CloseIsFinal) {
    Service svc;
    fi::Jelvar j;
    svc.accept();
    j.close();
    // A second close must be harmless, while sending or receiving afterwards raises an error and
    // does not reconnect.
    j.close();
    EXPECT_THROW(j.send("x"), ferrask::ConnectionError);
    EXPECT_THROW(j.recv_resp(4, 0.1), ferrask::ConnectionError);
    EXPECT_EQ(svc.read(1), "");  // the service saw the end
}
