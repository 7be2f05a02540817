/*
 * Implements the script link as a thin layer over one BoardUdpSocket, whose board-address check
 * decides in recv() whether a datagram is handed on.
 */
#include <ferrask/infrastructure/krenwith2.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <ferrask/platform/logging.hpp>

namespace ferrask::infrastructure {

// sock_ is built from the member ip, not the moved-from argument, so ip must stay declared before
// sock_.
Krenwith2::Krenwith2(std::string board_ip, std::int64_t send_port, const std::string& local_ip, const Options&)
    : ip(std::move(board_ip)), sock_(ip, kBoardPort, local_ip, send_port, 0) {}

Krenwith2::Krenwith2(std::string board_ip, std::string_view send_port, const std::string& local_ip,
                     const Options& options)
    : Krenwith2(std::move(board_ip), detail::portNumber(send_port), local_ip, options) {}

void Krenwith2::send(std::span<const std::uint8_t> payload, const Options&) { sock_.send(payload); }

std::optional<Bytes> Krenwith2::recv(std::size_t size, std::optional<double> wait) {
    if (wait && !net::waitReadable(sock_.fd(), wait)) return std::nullopt;
    // A UDP datagram holds at most 65507 bytes: a larger buffer is never needed.
    buf_.resize(std::min<std::size_t>(size, 65536));
    // After a successful timed wait this read does not block; without a time-out it does the
    // waiting itself.
    const auto r = sock_.readOne(buf_, !wait.has_value());
    if (!r || !r->from_board) return std::nullopt;
    // r->length is the datagram's whole length, so this check must precede the copy from buf_.
    if (r->length > size) {
        platform::LOGGER()->warning(
            fmt::format("Krenwith2 dropped a datagram of {} bytes: longer than the {} bytes asked for", r->length, size));
        return std::nullopt;
    }
    return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(r->length));
}

}  // namespace ferrask::infrastructure
