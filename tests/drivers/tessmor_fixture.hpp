#pragma once
// An AWG driver over a recording transport, and a reading of what it sent
// that is independent of the library's packet builders: each payload is
// named by its kind and channel, from the board's packet layouts.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ferrask/awg/belvane.hpp>
#include <ferrask/infrastructure/transport_factory.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/recording_transport.hpp"
#include <ferrask/tessmor.hpp>
#include <ferrask/wave/culmore.hpp>

namespace ferrask::testing {

struct AwgSetup {
    std::string version = "v4";
    std::string socket_type = "krenwith";
    std::optional<std::int64_t> channels = std::nullopt;
    std::optional<double> samplerate = std::nullopt;
    std::optional<double> period = std::nullopt;
    // A transit device for the board's MAC.
    bool behind_transit = false;
};

inline std::uint32_t le16(const Bytes& p, std::size_t at) { return p[at] | (p[at + 1] << 8); }

// "amp<c>=<code>", "off<c>=<code>", "readback<c>", "sram<c>.<page>",
// "jt<c>.<address>", "dds<c>", "reg<c>", "reset<c>", "iir<c>.<section>",
// "fir".
// Uploads of the pong bank get a trailing "p". Channel bits: 14..15 below
// "v5".
inline std::string describe(const Bytes& p) {
    switch (p.size()) {
        case 80:
            if (p[6] == 1) return fmt::format("readback{}", p[0]);
            if (p[2] == 0x02) return fmt::format("amp{}={}", p[0], le16(p, 8));
            if (p[2] == 0x04) return fmt::format("off{}={}", p[0], static_cast<std::int16_t>(le16(p, 10)));
            return fmt::format("param{}", p[0]);
        case 1026:
        case 594:
        case 578: {
            const std::uint32_t h = le16(p, 0);
            return fmt::format("{}{}.{}{}", p.size() == 1026 ? "sram" : "jt", h >> 14, h & 0x7FF,
                               (h >> 13 & 1) != 0 ? "p" : "");
        }
        case 962:
            return fmt::format("dds{}", le16(p, 0));
        case 64:
            if (p[1] == 1) return fmt::format("reg{}", p[0]);
            if (p[1] == 2) return fmt::format("reset{}", p[0]);
            return "register";
        case 14:
            return fmt::format("iir{}.{}", p[0] & 3, p[0] >> 2);
        case 294:
            return "fir";
        default:
            return fmt::format("?{}", p.size());
    }
}

// The seven payloads run sends for one channel of a one-page image.
inline std::vector<std::string> runOf(int c, int amp = 32768, int off = 0) {
    return {fmt::format("amp{}={}", c, amp), fmt::format("off{}={}", c, off), fmt::format("sram{}.0", c),
            fmt::format("sram{}.1", c),        fmt::format("jt{}.0", c),         fmt::format("dds{}", c),
            fmt::format("reg{}", c)};
}

inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RecordedTessmor : public ::testing::Test {
protected:
    void TearDown() override {
        if (driver) {
            // The logger outlives the driver: leave it as the next test expects.
            driver->logger()->removeHandler(sink);
            driver->logger()->setLevel(platform::levels::error);
        }
        driver.reset();
        platform::config() = platform::Config{};
    }

    static void configure(const AwgSetup& s, const std::string& name = "awg") {
        auto& cfg = platform::config();
        cfg = platform::Config{};
        cfg.version = s.version;
        cfg.max_jt_index = 255;
        cfg.ospel = "eth9";
        cfg.ospel_ip = "127.0.0.1";
        platform::BoardSettings b;
        b.socket_type = s.socket_type;
        b.channels = s.channels;
        b.samplerate = s.samplerate;
        b.period = s.period;
        b.ip = "127.0.0.2";
        b.port = 5080;
        b.mac = "00:0a:35:00:00:01";
        b.net_iface_ip = "127.0.0.1";
        cfg.boards[name] = b;
        if (s.behind_transit) cfg.transparent["00:0a:35:00:00:01"] = "00:0a:35:00:00:99";
    }

    drivers::Tessmor& make(const AwgSetup& s = {}, Options options = {}) {
        configure(s);
        driver = std::make_unique<drivers::Tessmor>("awg", std::move(options), recorder.factory(), out);
        driver->logger()->addHandler(sink);
        return *driver;
    }

public:
    testsupport::RecordingTransport& wire() { return *recorder.last; }
    std::vector<std::string> sent() {
        std::vector<std::string> out_;
        for (const auto& s : wire().sent) out_.push_back(describe(s.payload));
        return out_;
    }
    const Bytes& payload(std::size_t i) { return wire().sent.at(i).payload; }

    // The SRAM image uploaded to a channel: its pages after the prefix page,
    // headers removed, in the order sent.
    Bytes uploadedImage(int channel) {
        Bytes image;
        for (const auto& s : wire().sent) {
            const Bytes& p = s.payload;
            if (p.size() != 1026 || static_cast<int>(le16(p, 0) >> 14) != channel || (le16(p, 0) & 0x7FF) == 0) {
                continue;
            }
            image.insert(image.end(), p.begin() + 2, p.end());
        }
        return image;
    }
    // Instruction words (24 bits) of the jump-table entries uploaded to a
    // channel, padding entries included.
    std::vector<std::uint32_t> uploadedWords(int channel) {
        Bytes table;
        for (const auto& s : wire().sent) {
            const Bytes& p = s.payload;
            if ((p.size() != 594 && p.size() != 578) || static_cast<int>(le16(p, 0) >> 14) != channel) continue;
            table.insert(table.end(), p.begin() + 2, p.end());
        }
        std::vector<std::uint32_t> words;
        for (std::size_t at = 16; at + 9 <= table.size(); at += 9) {
            words.push_back(table[at + 6] | table[at + 7] << 8 | table[at + 8] << 16);
        }
        return words;
    }

    std::ostringstream out;
    std::shared_ptr<platform::CaptureSink> sink = std::make_shared<platform::CaptureSink>();
    testsupport::RecordingFactory recorder;
    std::unique_ptr<drivers::Tessmor> driver;
};

}  // namespace ferrask::testing
