#pragma once
// A small TCP server for stand-in services: listens on a loopback address,
// runs one thread per accepted connection with the service's session
// function, and stops them all when it goes.
//
// Sessions read with a stop check every few milliseconds, so stopping never
// waits for a silent peer. Everything here is test-side code, independent of
// the library's own socket helpers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ferrask::testsupport {

class TcpSession {
public:
    TcpSession(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

    // Reads exactly n bytes; false when the peer closed, the server stops or
    // `timeout` (none: no limit) passed first.
    bool readExact(std::uint8_t* out, std::size_t n,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Writes all bytes; false when the peer is gone.
    bool write(std::span<const std::uint8_t> data);
    // The same, whole (split_at 0), in two pieces split after byte
    // `split_at`, or a byte at a time (-1), with a pause between pieces so
    // that the reader takes each on its own (nothing depends on its length).
    bool writeInPieces(std::span<const std::uint8_t> data, int split_at);
    // Closes the connection now (the peer sees the end of the stream).
    void close();
    bool stopping() const { return stop_.load(); }
    int fd() const { return fd_; }

private:
    int fd_;
    const std::atomic<bool>& stop_;
};

class TcpService {
public:
    using Session = std::function<void(TcpSession&)>;

    // Listens on (ip, port); port 0 picks a free one. Throws std::runtime_error.
    TcpService(const std::string& ip, std::uint16_t port, Session session);
    ~TcpService();
    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Sessions still running.
    int live() const { return live_.load(); }
    // Stops accepting and ends every session (joins their threads).
    void stop();

private:
    void acceptLoop();

    std::string ip_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    Session session_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> live_{0};
    std::mutex mu_;
    std::list<std::thread> sessions_;
    std::vector<int> fds_;
    std::thread acceptor_;
};

}  // namespace ferrask::testsupport
