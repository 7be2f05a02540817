#pragma once
// The local-service transport's test fixture: the stand-in queue manager
// and message-RPC service in the wire's namespace, frames moved for real
// over the veth test wire to an emulated board and its replies back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ferrask/awg/parameter.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/network_test.hpp"
#include "support/pivrane_services.hpp"
#include "support/udp_peer.hpp"

namespace fa = ferrask::awg;
namespace fi = ferrask::infrastructure;
namespace fc = ferrask::codecs;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using ferrask::Options;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "pivrane-test-key";

using ts::bytesOf;

class PivraneTest : public ts::WireTest {
protected:
    void SetUp() override {
        ts::WireTest::SetUp();
        if (IsSkipped()) return;
        fp::config() = fp::Config{};
        fp::config().services.pivrane_authkey = kKey;
        sink_ = std::make_shared<fp::CaptureSink>();
        logger_ = std::make_shared<fp::Logger>("pivrane-test", fp::levels::debug);
        logger_->addHandler(sink_);
    }
    void TearDown() override {
        board_.reset();
        services_.reset();
        fp::config() = fp::Config{};
        ts::WireTest::TearDown();
    }

    void startServices(ts::PivraneServices::Settings s = {}) {
        s.key = kKey;
        services_ = std::make_unique<ts::PivraneServices>(wire().ns(), wire().hostEnd(), s);
    }
    // The board answers every frame whose payload is `trigger_len` bytes with
    // `replies` frames of packet type 70, numbered from 1.
    void startBoard(std::size_t trigger_len = 7, int replies = 1) {
        const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
        board_ = std::make_unique<ts::PivraneBoard>(
            wire().ns(), wire().peerEnd(), [=](const ts::RawFrame& f) {
                std::vector<ts::PvBytes> out;
                if (f.size() == 14 + trigger_len || (f.size() == 60 && trigger_len < 46))
                    for (int i = 0; i < replies; ++i)
                        out.push_back(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(i + 1))));
                return out;
            });
    }
    // The board answers each frame whose payload is 7 bytes with one frame
    // of packet type 70, numbered by their count from 1.
    void startSequenceBoard() {
        const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
        auto seen = std::make_shared<int>(0);
        board_ = std::make_unique<ts::PivraneBoard>(wire().ns(), wire().peerEnd(), [=](const ts::RawFrame& f) {
            std::vector<ts::PvBytes> out;
            if (f.size() == 14 + 7 || f.size() == 60)
                out.push_back(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(++*seen))));
            return out;
        });
    }
    // An AWG board behind the services: it answers each readback request
    // with a 70-byte reply, except the requests numbered in `lost` (from 1).
    void startReadbackBoard(std::set<int> lost) {
        const auto host = wire().hostEnd().mac, peer = wire().peerEnd().mac;
        const Bytes request = fa::Parameter().readback(0);
        auto seen = std::make_shared<int>(0);
        board_ = std::make_unique<ts::PivraneBoard>(wire().ns(), wire().peerEnd(), [=](const ts::RawFrame& f) {
            std::vector<ts::PvBytes> out;
            const bool readback = f.size() >= 14 + request.size() && std::equal(request.begin(), request.end(), f.begin() + 14);
            if (readback && !lost.count(++*seen)) out.push_back(ts::ethFrame(host, peer, 70, ts::numbered(70, static_cast<std::uint8_t>(*seen))));
            return out;
        });
    }
    // Board "dac1" reached through the local services on the test wire.
    void configureDac() {
        fp::config().ospel = wire().hostEnd().name;
        fp::BoardSettings b;
        b.socket_type = "pivrane";
        b.mac = "02:fe:00:00:00:02";
        fp::config().boards["dac1"] = b;
    }
    void configureAwg() {
        fp::config().version = "v4";
        fp::config().ospel = wire().hostEnd().name;
        fp::BoardSettings b;
        b.socket_type = "pivrane";
        b.mac = "02:fe:00:00:00:02";
        b.net_iface = wire().hostEnd().name;
        fp::config().boards["awg"] = b;
    }
    std::unique_ptr<fi::Pivrane> transport(Options o = {}) {
        o.set("logger", logger_);
        return std::make_unique<fi::Pivrane>(bytesOf(wire().peerEnd().mac), wire().hostEnd().name, o);
    }
    void pacedBatch(bool armed);
    std::size_t count(const std::string& event) {
        std::size_t n = 0;
        for (const auto& e : services_->events()) n += e == event;
        return n;
    }

    std::shared_ptr<fp::CaptureSink> sink_;
    std::shared_ptr<fp::Logger> logger_;
    std::unique_ptr<ts::PivraneServices> services_;
    std::unique_ptr<ts::PivraneBoard> board_;
};

}  // namespace
