// The AXI DMA transport over the stand-in libaxidma: loading, transfers,
// refusals before any library call, failed transfers, and buffers given back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <ferrask/infrastructure/axidma.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/axidma_standin.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/udp_peer.hpp"

namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using ferrask::Bytes;

namespace {

constexpr const char* kFailedLine = "axidma: Failed to perform the AXI DMA transfer\n";

// The configuration is shared by the whole process, so it is reset on both sides of a test. The
// library path has to be set before an Axidma is built, because one made with std::nullopt takes
// its path from there.
class AxidmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        fp::config() = fp::Config{};
        fp::config().services.axidma_library = ts::AxidmaStandin::path();
    }
    void TearDown() override { fp::config() = fp::Config{}; }
    ts::AxidmaStandin lib;
    std::ostringstream out;
};

}  // namespace

TEST_F(AxidmaTest, WhatIsWrittenIsReadBack) {
    fi::Axidma dma(std::nullopt, out);
    EXPECT_EQ(dma.library_path(), ts::AxidmaStandin::path());
    EXPECT_EQ(dma.send(ts::numbered(16)), 0);
    EXPECT_EQ(lib.lastChannel(), fi::WRITE);
    EXPECT_EQ(dma.recv(16), ts::numbered(16));
    EXPECT_EQ(lib.lastChannel(), fi::READ);
    EXPECT_EQ(dma.recv(16, 10), ts::numbered(16));
    // A 0-byte send is handed to the library as it is.
    EXPECT_EQ(dma.send(Bytes{}), 0);
    EXPECT_EQ(lib.lastLength(), 0u);
    EXPECT_EQ(out.str(), "");
}

TEST_F(AxidmaTest, OnewayTransferHandsTheBufferToTheCaller) {
    fi::Axidma dma(std::nullopt, out);
    {
        // The returned pair owns the buffer, so one is live until this inner scope ends and none
        // after it.
        auto [result, buffer] = dma._oneway_transfer(fi::WRITE, 8);
        EXPECT_EQ(result, 0);
        EXPECT_NE(buffer.address(), nullptr);
        EXPECT_EQ(lib.liveBuffers(), 1);
        EXPECT_EQ(lib.lastLength(), 8u);
    }
    EXPECT_EQ(lib.liveBuffers(), 0);
    auto [result, buffer] = dma._oneway_transfer(fi::READ);
    EXPECT_EQ(lib.lastLength(), fi::DEFAULT_TRANSFER_SIZE);
    // Gives the buffer back early, while the binding itself is still in scope.
    buffer.reset();
    EXPECT_EQ(lib.liveBuffers(), 0);
}

TEST_F(AxidmaTest, RefusalsComeBeforeAnyLibraryCall) {
    fi::Axidma dma(std::nullopt, out);
    EXPECT_EQ(ts::errorText<ferrask::ValueError>([&] { dma._oneway_transfer(2); }), "channel控制读写方向，0读1写");
    EXPECT_THROW(dma._oneway_transfer(-1), ferrask::ValueError);
    EXPECT_THROW(dma._oneway_transfer(fi::READ, -1), ferrask::ValueError);
    // The limit is inclusive: a transfer of exactly DEFAULT_TRANSFER_SIZE is what the call without
    // a size makes, and one byte more is refused.
    EXPECT_THROW(dma._oneway_transfer(fi::READ, static_cast<std::int64_t>(fi::DEFAULT_TRANSFER_SIZE) + 1), ferrask::ValueError);
    EXPECT_THROW(dma.recv(-1), ferrask::ValueError);
    EXPECT_THROW(dma.recv(static_cast<std::int64_t>(fi::DEFAULT_TRANSFER_SIZE) + 1), ferrask::ValueError);
    EXPECT_EQ(lib.transfers(), 0);
    EXPECT_EQ(lib.liveBuffers(), 0);

    // A buffer that cannot be had is reported before a transfer starts, so the count stays at 0.
    lib.noBuffer(true);
    EXPECT_THROW(dma.send(ts::numbered(4)), ferrask::SystemError);
    EXPECT_THROW(dma.recv(4), ferrask::SystemError);
    EXPECT_EQ(lib.transfers(), 0);
}

TEST_F(AxidmaTest, FailedTransfersArePrintedOnceAndRecvRaises) {
    fi::Axidma dma(std::nullopt, out);
    lib.fail(-5);
    // A failed send returns the library's code, while a failed recv raises with the code in its
    // text.
    EXPECT_EQ(dma.send(ts::numbered(4)), -5);
    EXPECT_EQ(out.str(), kFailedLine);
    out.str("");
    const std::string message = ts::errorText<ferrask::SystemError>([&] { dma.recv(16); });
    EXPECT_NE(message.find("-5"), std::string::npos) << message;
    EXPECT_EQ(out.str(), kFailedLine);
    out.str("");
    auto [result, buffer] = dma._oneway_transfer(fi::READ, 16);
    // The low-level call returns the code as send does, and its buffer still belongs to the caller
    // after a failure.
    EXPECT_EQ(result, -5);
    EXPECT_NE(buffer.address(), nullptr);
    EXPECT_EQ(out.str(), kFailedLine);
    buffer.reset();
    EXPECT_EQ(lib.liveBuffers(), 0);
}

TEST_F(AxidmaTest, RepeatedTransfersGiveEveryBufferBack) {
    fi::Axidma dma(std::nullopt, out);
    const Bytes payload = ts::numbered(64);
    for (int i = 0; i < 5000; ++i) {
        dma.send(payload);
        ASSERT_EQ(dma.recv(64).size(), 64u);
    }
    lib.fail(-1);
    for (int i = 0; i < 100; ++i) EXPECT_THROW(dma.recv(8), ferrask::SystemError);
    // 5000 rounds of one send and one recv make 10000, and the 100 failed receives count as well.
    EXPECT_EQ(lib.transfers(), 10100);
    EXPECT_EQ(lib.liveBuffers(), 0);
}

TEST_F(AxidmaTest, LoadingFailuresNameThePath) {
    const std::string missing = "/nonexistent/dir/libaxidma.so";
    const std::string message = ts::errorText<ferrask::FileNotFoundError>([&] { fi::Axidma d(missing); });
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    // Never from the working directory.
    EXPECT_THROW(fi::Axidma("./libaxidma.so"), ferrask::ValueError);
    EXPECT_THROW(fi::Axidma("lib/libaxidma.so"), ferrask::ValueError);
    // A library without the functions.
    EXPECT_THROW(fi::Axidma("libc.so.6"), ferrask::AttributeError);

    lib.noDevice(true);
    EXPECT_THROW(fi::Axidma(std::nullopt, out), ferrask::SystemError);
    // A constructor that fails to get its device must leave none open, since no destructor runs
    // for it.
    EXPECT_EQ(lib.liveDevices(), 0);
    lib.noDevice(false);
    {
        fi::Axidma dma(std::nullopt, out);
        EXPECT_EQ(lib.liveDevices(), 1);
    }
    EXPECT_EQ(lib.liveDevices(), 0);
}
