// The forwarding switch over boards on recording transports.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/infrastructure/transparent.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logging.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/recording_transport.hpp"

namespace fi = ferrask::infrastructure;
namespace fc = ferrask::codecs;
namespace fp = ferrask::platform;
namespace ts = ferrask::testsupport;
using ferrask::Options;

namespace {

constexpr const char* kBehind = "00:0a:35:00:00:01";   // reached through a transit device
constexpr const char* kDirect = "00:0a:35:00:00:02";   // reached directly
constexpr const char* kTransit = "00:0a:35:00:00:99";
// This is `kTransit` in binary form, for comparison with what `transit()` returns. The text and
// the bytes have to change together.
const fc::MacAddress kTransitMac{0x00, 0x0a, 0x35, 0x00, 0x00, 0x99};

// Fixture with three configured boards, of which only "behind" has a MAC listed in the
// `transparent` table. Tests build the boards they need with `make`, switch them through a
// `Transparent`, and read the result from each board's transport.
class TransparentTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& cfg = fp::config();
        // The configuration is shared by the whole process, so it starts again from defaults here.
        // Otherwise a `transparent` entry left by another test could give the direct board a
        // transit device.
        cfg = fp::Config{};
        cfg.version = "v4";
        cfg.ospel = "eth9";
        cfg.ospel_ip = "127.0.0.1";
        cfg.transparent[kBehind] = kTransit;
        addBoard("behind", "plaskor", kBehind);
        addBoard("direct", "plaskor", kDirect);
        // A UDP board keeps no board MAC.
        addBoard("udp", "krenwith", kDirect);
    }
    void TearDown() override {
        // Boards go first, while the configuration they were built under is still in place.
        boards.clear();
        fp::config() = fp::Config{};
    }

    static void addBoard(const std::string& name, const std::string& kind, const std::string& mac) {
        fp::BoardSettings b;
        b.socket_type = kind;
        b.mac = mac;
        b.ip = "127.0.0.2";
        b.port = 5080;
        b.net_iface_ip = "127.0.0.1";
        fp::config().boards[name] = b;
    }

    // Builds the named board on a transport from the recorder, which is why tests may cast
    // `get_sock()` to `RecordingTransport`. The returned reference stays valid when more boards
    // are made, because the vector holds pointers and growing it does not move the boards. Making
    // the same name twice gives two separate boards with equal settings.
    fi::Corvath& make(const std::string& name) {
        boards.push_back(std::make_unique<fi::Corvath>(name, Options{{"logger", log}}, recorder.factory()));
        return *boards.back();
    }
    static bool on(fi::Corvath& b) { return b.get_sock().transparency(); }

    std::shared_ptr<fp::Logger> log = std::make_shared<fp::Logger>("transparent", fp::levels::critical);
    ts::RecordingFactory recorder;
    // Declared last so that it is destroyed first: members go in reverse order, and the boards
    // were built with the logger and the recorder's factory.
    std::vector<std::unique_ptr<fi::Corvath>> boards;
};

TEST_F(TransparentTest, EnableSwitchesOnlyBoardsWithATransitDeviceAndDisableClearsAll) {
    auto& behind = make("behind");
    auto& direct = make("direct");
    fi::Corvath* list[] = {&behind, &direct};
    fi::Transparent tp(list);
    ASSERT_EQ(tp.handles().size(), 2u);

    tp.enable();
    EXPECT_TRUE(on(behind));
    EXPECT_FALSE(on(direct));
    tp.enable();  // twice is once
    EXPECT_TRUE(on(behind));

    // Disabling clears also a flag someone else set.
    direct.get_sock().forwardThrough(kTransitMac);
    tp.disable();
    EXPECT_FALSE(on(behind));
    EXPECT_FALSE(on(direct));
    // Nothing was sent by switching.
    for (const auto& b : boards) EXPECT_TRUE(static_cast<ts::RecordingTransport&>(b->get_sock()).sent.empty());
}

// Something that drives a board and yields it, as a driver does.
class HeldBoard : public fi::BoardHolder {
public:
    // Keeps only a reference, so the board must outlive the holder.
    explicit HeldBoard(fi::Corvath& board) : board_(board) {}
    fi::Corvath& heldBoard() override { return board_; }

private:
    fi::Corvath& board_;
};

TEST_F(TransparentTest, HoldersYieldTheirBoardsAloneOrInAMixedList) {
    auto& behind = make("behind");
    auto& direct = make("direct");
    HeldBoard holder(behind);

    fi::Transparent one(holder);
    // The handle is the very board inside the holder, not a copy, so switching shows on `behind`
    // itself.
    ASSERT_EQ(one.handles(), std::vector<fi::Corvath*>{&behind});
    one.enable();
    EXPECT_TRUE(on(behind));
    one.disable();
    EXPECT_FALSE(on(behind));

    // A typed null pointer, so that the list below contains a null holder rather than a bare
    // `nullptr`.
    HeldBoard* none = nullptr;
    fi::Transparent mixed{direct, holder, none, &direct};
    // Order is kept, the null is dropped and duplicates stay: `direct` was given once by reference
    // and once by pointer, and appears twice.
    EXPECT_EQ(mixed.handles(), (std::vector<fi::Corvath*>{&direct, &behind, &direct}));
    const std::vector<fi::ForwardedDevice> list = {&holder, static_cast<fi::Corvath*>(nullptr), direct};
    fi::Transparent from_list(std::span<const fi::ForwardedDevice>(list.data(), list.size()));
    EXPECT_EQ(from_list.handles(), (std::vector<fi::Corvath*>{&behind, &direct}));
    from_list.enable();
    EXPECT_TRUE(on(behind));
    EXPECT_FALSE(on(direct));
    from_list.disable();
    EXPECT_FALSE(on(behind));
}

TEST_F(TransparentTest, TheTransitDeviceIsResolvedWhenForwardingIsSwitchedOn) {
    auto& behind = make("behind");
    fi::Transparent tp(behind);
    tp.enable();
    EXPECT_EQ(behind.get_sock().transit(), kTransitMac);

    // Frames go on through the device resolved at enable: the table is not
    // read again per frame.
    fp::config().transparent[kBehind] = "00:0a:35:00:00:77";
    EXPECT_EQ(behind.get_sock().transit(), kTransitMac);
    tp.disable();
    EXPECT_EQ(behind.get_sock().transit(), std::nullopt);
    // Switching on again reads the table afresh, so the address ending in 77 written above takes
    // effect only now.
    tp.enable();
    EXPECT_EQ(behind.get_sock().transit(), (fc::MacAddress{0x00, 0x0a, 0x35, 0x00, 0x00, 0x77}));
    tp.disable();

    // A transit MAC that is no MAC text is refused when switching, not at
    // the first frame; a short one is fitted the way the outer header is.
    fp::config().transparent[kBehind] = "00:0a:zz";
    EXPECT_THROW(tp.enable(), ferrask::ValueError);
    EXPECT_FALSE(on(behind));
    fp::config().transparent[kBehind] = "aa:bb";
    tp.enable();
    // Two octets are given, so the remaining four are filled with zeros at the end.
    EXPECT_EQ(behind.get_sock().transit(), (fc::MacAddress{0xaa, 0xbb, 0, 0, 0, 0}));
}

TEST_F(TransparentTest, NullEntriesAreSkipped) {
    auto& behind = make("behind");
    auto& direct = make("direct");
    fi::Corvath* list[] = {&behind, nullptr, &direct};
    fi::Transparent tp(list);
    ASSERT_EQ(tp.handles().size(), 2u);
    EXPECT_EQ(tp.handles()[0], &behind);
    EXPECT_EQ(tp.handles()[1], &direct);
    // An empty list is valid, and enabling it is a no-op rather than an error.
    fi::Transparent none{std::span<fi::Corvath* const>{}};
    EXPECT_NO_THROW(none.enable());
    EXPECT_TRUE(none.handles().empty());
}

TEST_F(TransparentTest, FailedEnableClearsWhatItSwitchedOn) {
    auto& behind = make("behind");
    auto& udp = make("udp");
    auto& later = make("behind");
    // The order matters: `behind` is switched on first, `udp` then fails, and `later` has not been
    // reached. This makes the check on `behind` a check of the undoing, since its flag was set
    // before the error.
    fi::Corvath* list[] = {&behind, &udp, &later};
    fi::Transparent tp(list);
    ts::expectErrorMentioning<ferrask::AttributeError>([&] { tp.enable(); }, "host_mac");
    EXPECT_FALSE(on(behind));
    EXPECT_FALSE(on(udp));
    EXPECT_FALSE(on(later));  // never visited

    // A flag that was on before the failed enable is not this call's to clear.
    behind.get_sock().forwardThrough(kTransitMac);
    // `behind` is already on when this call starts, and `udp` fails again. Undoing covers only the
    // flags this call itself turned on, so `behind` stays on.
    EXPECT_THROW(tp.enable(), ferrask::AttributeError);
    EXPECT_TRUE(on(behind));
}

TEST_F(TransparentTest, ScopeForwardsForItsBlockAndLetsErrorsThrough) {
    auto& behind = make("behind");
    fi::Transparent tp(behind);
    {
        // The constructor enables and the destructor disables, so forwarding lasts exactly as long
        // as this object.
        fi::Transparent::Scope forwarding(tp);
        EXPECT_TRUE(on(behind));
    }
    EXPECT_FALSE(on(behind));

    EXPECT_THROW(
        {
            fi::Transparent::Scope forwarding(tp);
            EXPECT_TRUE(on(behind));
            throw std::runtime_error("inside");
        },
        std::runtime_error);
    // The scope was destroyed while the exception left the inner block, so the flag is already
    // clear once the error has been caught.
    EXPECT_FALSE(on(behind));

    // A scope whose enable fails does not exist: nothing to clear, error out.
    auto& udp = make("udp");
    fi::Transparent bad(udp);
    // The error comes out of the scope's constructor, and C++ runs no destructor for an object
    // whose constructor threw.
    EXPECT_THROW(fi::Transparent::Scope s(bad), ferrask::AttributeError);
}

TEST_F(TransparentTest, CallingItDoesNothing) {
    auto& behind = make("behind");
    fi::Transparent tp(behind);
    tp();
    // The call accepts arguments of any number and mixed types, and neither sets a flag nor sends
    // a frame.
    tp(1, "two", 3.0);
    EXPECT_FALSE(on(behind));
    EXPECT_TRUE(static_cast<ts::RecordingTransport&>(behind.get_sock()).sent.empty());
}

}  // namespace
