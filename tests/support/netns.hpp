#pragma once
// Private network namespaces: the one way network tests keep to themselves.
//
// A NetNamespace is a fresh network namespace with only its loopback device,
// brought up. Boards listen on fixed ports (10000, 5080, 5081), and stand-in
// services on fixed ports of their own, so every test that opens a socket
// does it inside a namespace of its own: tests running side by side never
// meet, and nothing reaches the machine's real networks. Inside, any address
// in 127.0.0.0/8 is the test's to use; veth pairs and TUN devices made there
// die with it. The GoogleTest fixtures over it are in gtest/network_test.hpp.
//
// The namespace is anonymous (not pinned under /run/netns): nothing is left
// behind when a test crashes. Its name is a per-process unique label for
// messages.
//
// Network namespaces belong to threads, not processes. Code runs inside the
// namespace through NetNamespace::run (a helper thread) or NetNamespace::enter
// (the calling thread, until the guard ends); threads started from inside
// stay inside. Sockets keep the namespace they were opened in, so a socket
// opened inside may be used from any thread.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN). Where the machine refuses a
// namespace, construction throws NamespaceUnavailable with the reason. Once
// the namespace exists, any failure inside it is a fault and throws
// std::system_error or std::runtime_error.

#include <functional>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ferrask::testsupport {

// The machine cannot make a network namespace; what() says why.
class NamespaceUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetNamespace {
public:
    // Creates a new network namespace whose loopback device is up.
    explicit NetNamespace(std::string_view prefix = "ferrask");
    // Destroys the namespace; the kernel removes it, and its devices, once the
    // last socket opened in it is closed too.
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Runs fn on a helper thread that has joined the namespace, waits for it
    // and returns fn's result; fn's exception is rethrown here.
    template <typename F>
    std::invoke_result_t<F&> run(F&& fn) const {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runOnThread([&] { fn(); });
        } else {
            std::optional<R> result;
            runOnThread([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    // Moves the calling thread into the namespace; the guard moves it back.
    class Entered {
    public:
        Entered(Entered&& other) noexcept : home_fd_(std::exchange(other.home_fd_, -1)) {}
        Entered& operator=(Entered&&) = delete;
        ~Entered();

    private:
        friend class NetNamespace;
        explicit Entered(int home_fd) : home_fd_(home_fd) {}
        int home_fd_;
    };
    [[nodiscard]] Entered enter() const;

private:
    void runOnThread(const std::function<void()>& fn) const;
    std::string name_;
    int fd_ = -1;
};

// In the calling thread's namespace: bring an interface up or down, make a
// veth pair (both ends down). Throw std::system_error.
void setLinkUp(const std::string& name, bool up);
// Waits until the interface is running (up, and its carrier seen by the
// kernel): frames sent through a veth end before that are dropped. A running
// end may still drop the first frames for a moment, until the kernel has
// given it its queue: awaitCarrying (wire_ready.hpp) waits for that. Throws
// std::runtime_error after `within`.
void waitLinkRunning(const std::string& name, std::chrono::milliseconds within = std::chrono::seconds(5));
void addVethPair(const std::string& a, const std::string& b);
// A TUN device (an interface without a hardware address) that lives while
// the returned descriptor is open.
int openTun(const std::string& name);

}  // namespace ferrask::testsupport
