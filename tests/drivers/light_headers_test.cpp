// A program that drives the instruments without touching JSON, spdlog or the
// boards' internals pays only for the driver headers. Built without the test
// programs' precompiled header, so what these first includes pull in is all
// this file sees before the checks below.
#include <ferrask/tessmor.hpp>

#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "<ferrask/tessmor.hpp> brings in the whole JSON library"
#endif
#if defined(SPDLOG_H)
#error "<ferrask/tessmor.hpp> brings in spdlog"
#endif
#if defined(FMT_FORMAT_H_)
#error "<ferrask/tessmor.hpp> brings in fmt"
#endif
#if defined(__GLIBCXX__) && defined(_GLIBCXX_IOSTREAM)
#error "<ferrask/tessmor.hpp> brings in <iostream>"
#endif

#include <ferrask/quorlin.hpp>

#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "<ferrask/quorlin.hpp> brings in the whole JSON library"
#endif
#if defined(SPDLOG_H)
#error "<ferrask/quorlin.hpp> brings in spdlog"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include <ferrask/platform/config.hpp>
#include "support/recording_transport.hpp"

namespace {

namespace fd = ferrask::drivers;
namespace fp = ferrask::platform;

class LightConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        auto& cfg = fp::config();
        cfg = fp::Config{};
        cfg.version = "v4";
        cfg.max_jt_index = 255;
        cfg.ospel = "eth9";
        cfg.ospel_ip = "127.0.0.1";
        fp::BoardSettings b;
        b.socket_type = "krenwith";
        b.ip = "127.0.0.2";
        b.port = 5080;
        b.mac = "00:0a:35:00:00:01";
        b.net_iface_ip = "127.0.0.1";
        cfg.boards["awg"] = b;
    }
    void TearDown() override { fp::config() = fp::Config{}; }

    ferrask::testsupport::RecordingFactory recorder;
    std::ostringstream out;
};

// What such a program writes (a run with the default program and wave, its
// result tested, a setter) compiles and reaches the board.
TEST_F(LightConsumer, RunsTheAwgWithoutJson) {
    fd::Tessmor t("awg", {}, recorder.factory(), out);
    EXPECT_FALSE(t.run({.channel = std::vector<std::int64_t>{0}}));
    const auto after_run = recorder.last->sent.size();
    EXPECT_GT(after_run, 0u);
    EXPECT_TRUE(t.set_amplitude(0.5, 1));
    EXPECT_EQ(t.amplitudes().at(1), 0.5);
    EXPECT_EQ(recorder.last->sent.size(), after_run + 1);
}

}  // namespace
