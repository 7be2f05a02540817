#pragma once
// A pulse-AWG driver connected over UDP loopback to an emulated AWG board,
// with the lines its loggers write.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include <ferrask/ptessmor.hpp>
#include <ferrask/sram/sram.hpp>
#include "support/emulated_awg.hpp"
#include "support/gtest/network_test.hpp"

namespace ferrask::testing {

// One decoded jump-table entry.
struct JtEntry {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t word = 0;
    int opcode() const { return static_cast<int>(word & 0xF); }
    // IDLE's cycle count.
    std::uint32_t cycles() const { return word >> 4; }
    // JUMP's target entry (8-bit targets).
    std::uint32_t target() const { return (word >> 8) & 0xFF; }
};

inline constexpr int kIdle = 0;
inline constexpr int kJump = 13;
inline constexpr int kEnd = 15;

// Entries of a jump-table image up to (not including) the zero padding.
inline std::vector<JtEntry> decodeProgram(const Bytes& jt) {
    std::vector<JtEntry> out;
    auto u24 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(jt[at] | jt[at + 1] << 8 | jt[at + 2] << 16);
    };
    for (std::size_t at = 16; at + 9 <= jt.size(); at += 9) {
        JtEntry e{u24(at), u24(at + 3), u24(at + 6)};
        if (e.from == 0 && e.to == 0 && e.word == 0) break;
        out.push_back(e);
    }
    return out;
}

class PulseAwg : public testsupport::NetworkTest {
protected:
    void SetUp() override {
        testsupport::NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        addr = testsupport::uniqueLoopbackPair();
        name = "pawg-" + addr.board_ip;
        auto& cfg = platform::config();
        cfg = platform::Config{};
        cfg.version = "v4";
        cfg.max_jt_index = 255;
        cfg.ospel_ip = addr.host_ip;
        platform::BoardSettings s;
        s.socket_type = "krenwith";
        s.ip = addr.board_ip;
        s.port = 5080;
        cfg.boards[name] = s;
        platform::getLogger("temp").second->addHandler(sink);
    }
    void TearDown() override {
        pawg.reset();
        emu.reset();
        platform::getLogger("temp").second->removeHandler(sink);
        if (!name.empty()) platform::getLogger(name).second->removeHandler(sink);
        platform::config() = platform::Config{};
        testsupport::NetworkTest::TearDown();
    }

    // A driver with `factor`, not connected.
    drivers::PTessmor& make(double factor = drivers::PTessmor::kDefaultAmpTransFactor) {
        pawg = std::make_unique<drivers::PTessmor>(factor);
        return *pawg;
    }
    // A driver connected to a fresh emulated board (one readback answered).
    drivers::PTessmor& connected(double factor = drivers::PTessmor::kDefaultAmpTransFactor) {
        emu = std::make_unique<testsupport::EmulatedAwgBoard>(addr.board_ip);
        make(factor);
        pawg->connect(name);
        pawg->logger()->addHandler(sink);
        expected = 1;
        settle();
        return *pawg;
    }
    // Waits until the board has decoded `more` further datagrams.
    void settle(std::size_t more = 0) {
        expected += more;
        ASSERT_TRUE(emu->waitForHandled(expected, 2.0)) << emu->handled() << " of " << expected;
    }
    // Transcript lines starting with `prefix`, after the connect.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : emu->transcript()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

    testsupport::LoopbackPair addr;
    std::string name;
    std::shared_ptr<platform::CaptureSink> sink = std::make_shared<platform::CaptureSink>();
    std::unique_ptr<testsupport::EmulatedAwgBoard> emu;
    std::unique_ptr<drivers::PTessmor> pawg;
    std::size_t expected = 0;
};

}  // namespace ferrask::testing
