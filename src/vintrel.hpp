#pragma once
// Vintrel: the slow-DAC driver. It owns one board and forwards every
// operation to it, choosing the board class by platform version: a brondel
// (current hardware: every setter plays at once), or on version "v6" a
// brondel_old (hardware 1.0: setters only store, play() sends).
//
//                     brondel                      brondel_old
//   setOutput/setBias/setDynamicBias/setRunMode
//                     stores and plays             stores only
//   play              memory packets (if any),     memory packets (if any),
//                     17-byte register packet      86-byte register packet
//   reset             7-byte reset packet          register packet, reset 1
//   readback          version text, count number   version number, count bytes
//                     (1 s)                        (3 s)
//
// Channels count from 1; the board's editor checks them (out of range: a
// logged message, no error).
//
// A packet the board could not send raises ConnectionError naming the board
// (the board base's error line), and nothing after it is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/yarro/brondel.hpp>
#include <ferrask/yarro/brondel_old.hpp>

namespace ferrask::drivers {

class Vintrel {
public:
    // `options`: "log_level" (default "INFO") and any option of the board
    // and its transport; "logger" is replaced by the driver's own logger for
    // `host` (see platform::ownLogger). Builds a brondel; when its platform
    // version is "v6" closes it and builds a brondel_old instead. Errors of the
    // board constructors propagate. Sends nothing.
    explicit Vintrel(std::string host, Options options = {},
                     const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());

    // Up to `retry` readbacks (none when retry <= 0) until one is answered,
    // then logs "设备初始化成功，可以连接至设备". When none is, closes the board
    // and raises ConnectionError "无法连接至设备, 驱动程序关闭: <board, address, ports> …". Without
    // `try_readback` nothing is sent.
    void open(bool try_readback = true, std::int64_t retry = 3);
    // Closes the board's transport and logs "设备[<host>]关闭". No reset.
    void close();

    // The board's readback with its defaults, in the board's shape.
    std::optional<yarro::ReadbackResult> readback();
    void setOutput(std::int64_t channel, bool output = true);
    void setBias(std::int64_t channel, double bias = 0.0);
    void setDynamicBias(std::int64_t channel, std::span<const double> biases = {},
                        std::span<const double> timeLens = {});
    // With a trigger count (0: no limit). Hardware 1.0 takes none: there
    // this raises TypeError before anything is stored.
    void setDynamicBias(std::int64_t channel, std::span<const double> biases, std::span<const double> timeLens,
                        std::int64_t trigger_times);
    void setRunMode(std::int64_t channel, std::int64_t mode);
    void play();
    void reset();

    const std::string& host() const noexcept { return host_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    // The board, and its class: exactly one of current()/old() is non-null.
    infrastructure::Corvath& handle();
    yarro::brondel* current() noexcept;
    yarro::brondel_old* old() noexcept;

private:
    std::string host_;
    platform::LoggerPtr logger_;
    std::variant<std::unique_ptr<yarro::brondel>, std::unique_ptr<yarro::brondel_old>> handle_;
};

}  // namespace ferrask::drivers
