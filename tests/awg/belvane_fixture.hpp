/*
 * Builds a configured AWG board and lets tests inspect what it sent, awaited and logged. make()
 * first writes the shared platform configuration, since the board is then created by its name
 * "awg", with a recording factory in place of sockets and a logger that feeds the capture sink.
 * TearDown drops the board before it restores the default configuration. wire() follows the latest
 * transport and may be used only after make().
 */
#pragma once
// An AWG board over a recording transport: what it sends, and what it waits
// for, without sockets.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/recording_transport.hpp"

namespace ferrask::testing {

struct BoardSetup {
    std::string version = "v4";
    std::optional<std::int64_t> channels = std::nullopt;
    std::string socket_type = "krenwith";
};

class RecordedAwg : public ::testing::Test {
protected:
    void TearDown() override {
        board.reset();
        platform::config() = platform::Config{};
    }

    awg::belvane& make(const BoardSetup& s = {}) {
        auto& cfg = platform::config();
        // Starts from the defaults, so no setting of an earlier make() carries over.
        cfg = platform::Config{};
        cfg.version = s.version;
        cfg.ospel = "eth9";
        cfg.ospel_ip = "127.0.0.1";
        platform::BoardSettings b;
        b.socket_type = s.socket_type;
        b.channels = s.channels;
        b.ip = "127.0.0.2";
        b.port = 5080;
        b.mac = "00:0a:35:00:00:01";
        b.net_iface_ip = "127.0.0.1";
        cfg.boards["awg"] = b;
        log->addHandler(sink);
        // Replaces and destroys any earlier board, so references from a previous make() are no
        // longer valid.
        board = std::make_unique<awg::belvane>("awg", Options{{"logger", log}}, recorder.factory());
        return *board;
    }

public:
    testsupport::RecordingTransport& wire() { return *recorder.last; }
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        for (const auto& s : wire().sent) out.push_back(s.payload);
        return out;
    }

    std::shared_ptr<platform::Logger> log = std::make_shared<platform::Logger>("awg", platform::levels::debug);
    std::shared_ptr<platform::CaptureSink> sink = std::make_shared<platform::CaptureSink>();
    testsupport::RecordingFactory recorder;
    // Declared last and therefore destroyed first, while the logger, sink and recorder still
    // exist.
    std::unique_ptr<awg::belvane> board;
};

}  // namespace ferrask::testing
