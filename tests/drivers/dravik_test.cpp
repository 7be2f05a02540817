// The board-host client against the stand-in service: what each operation
// sends and returns, type refusals, time-outs, keys, malformed replies, and
// the restart call on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include <ferrask/dravik.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/board_host_service.hpp"
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/udp_peer.hpp"

namespace fd = ferrask::drivers;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using ferrask::Bytes;
using fd::Args;
using fd::Kwargs;
using fd::List;
using fd::Map;
using fd::Value;
using namespace std::chrono_literals;

namespace {

// Gives each test a default configuration with a one-second time-out and a service of its own. The
// clients made here connect to whichever service service_ holds at that moment.
class DravikTest : public ts::NetworkTest {
protected:
    void SetUp() override {
        ts::NetworkTest::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it must
        // be looked at here before a service is started.
        if (IsSkipped() || HasFatalFailure()) return;
        fp::config() = fp::Config{};
        fp::config().services.dravik_timeout = 1.0;
        service_ = std::make_unique<ts::BoardHostService>(ts::BoardHostService::Settings{});
    }
    void TearDown() override {
        fp::config() = fp::Config{};
        ts::NetworkTest::TearDown();
    }

    ts::BoardHostService& service() { return *service_; }
    std::unique_ptr<fd::Dravik> client() {
        return std::make_unique<fd::Dravik>("127.0.0.1", static_cast<std::int64_t>(service_->port()));
    }
    // The script answers each later request with this same reply until another is set. The reply
    // is captured by value because r is gone once this function returns.
    void reply(ts::HostReply r) {
        service().setScript([r](const ts::HostRequest&) { return r; });
    }
    void replyDouble(double d) {
        reply(ts::HostReply::value([d](ts::HostPacker& pk) { pk.pack_double(d); }));
    }

    std::unique_ptr<ts::BoardHostService> service_;
};

// The port of a listener that was closed again: nothing accepts there.
std::int64_t closedPort() {
    ts::BoardHostService s({});
    const auto port = s.port();
    s.stop();
    return port;
}

}  // namespace

TEST_F(DravikTest, TextFormsFollowHostAndPort) {
    auto d = client();
    fd::RemoteDriver r("127.0.0.1", static_cast<std::int64_t>(service().port()));
    EXPECT_EQ(d->str(), "<Morvel Device [127.0.0.1:" + std::to_string(service().port()) + "]>");
    // Assigning host and port changes only the members, which the text form reads each time. No
    // new connection is opened, so names that lead nowhere are fine here.
    d->host = "bench1";
    d->port = 9904;
    r.host = "bench1";
    r.port = 9904;
    EXPECT_EQ(d->str(), "<Morvel Device [bench1:9904]>");
    EXPECT_EQ(r.str(), "<Remote Device [bench1:9904]>");
    // Seen through a reference to the base class, the object still gives the text of its own type.
    EXPECT_EQ(static_cast<fd::Dravik&>(r).str(), "<Remote Device [bench1:9904]>");
    EXPECT_STREQ(fd::Dravik::demodulation_mode, "demodulation_mode");
    EXPECT_STREQ(fd::raw_mode, "raw_mode");
}

TEST_F(DravikTest, WrongArgumentKindsAreRefusedBeforeConnecting) {
    const Value port = static_cast<std::int64_t>(service().port());
    struct Case {
        Value host, port;
        std::string message;
    };
    // The kinds are checked without conversion: a bool does not pass for an int, nor does 9904.0
    // for 9904. The messages use Python's type names.
    const std::vector<Case> cases{
        {Value(), port, "host must be str, not NoneType"},
        {Value(7), port, "host must be str, not int"},
        {"127.0.0.1", Value(true), "port must be int, not bool"},
        {"127.0.0.1", Value(9904.0), "port must be int, not float"},
        {"127.0.0.1", Value(), "port must be int, not NoneType"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts::errorText<ferrask::TypeError>([&] { fd::Dravik d(c.host, c.port); }), c.message);
    }
    // The host and port of most rows are half valid, so a check made after connecting would show
    // up in this count.
    EXPECT_EQ(service().connections(), 0);

    auto d = client();
    EXPECT_THROW(d->write(Value(5), 1), ferrask::TypeError);
    EXPECT_THROW(d->adcwrite(Value(), {}), ferrask::TypeError);
    EXPECT_THROW(d->dcwrite(Value(Bytes{'a'}), 1), ferrask::TypeError);
    // The client is connected by now, so this shows that the refused calls sent no request over an
    // open connection.
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(DravikTest, OperationsPassTheirArgumentsThrough) {
    service().setScript([](const ts::HostRequest& r) {
        // The reply carries the name of the operation, so a method that called the wrong one would
        // return the wrong text. The name is copied into the closure, which then does not depend
        // on the request.
        return ts::HostReply::value([name = r.name](ts::HostPacker& pk) { pk.pack(name + "-reply"); });
    });
    auto d = client();
    EXPECT_EQ(d->readback({1, "x"}, {{"channel", 2}}), Value("readback-reply"));
    EXPECT_EQ(d->read({"Amplitude"}), Value("read-reply"));
    // The explicit wrapping keeps the list as one argument; the service records it below as the
    // single text [0.5, -0.5] and not as two numbers.
    EXPECT_EQ(d->waveform(Args{Value(List{0.5, -0.5})}), Value("waveform-reply"));
    EXPECT_EQ(d->adcread({}, {{"mode", fd::raw_mode}}), Value("adcread-reply"));
    EXPECT_EQ(d->adcrun({3}), Value("adcrun-reply"));
    EXPECT_EQ(d->dcread({1}), Value("dcread-reply"));
    EXPECT_EQ(d->dcwrite("Bias", 0.25, {{"channel", 4}}), Value("dcwrite-reply"));
    d->poweroff();
    d->reboot();

    const auto rb = service().calls("readback");
    ASSERT_EQ(rb.size(), 1u);
    // Arguments are recorded as text with strings in quotes, so 1 arrived as a number and 'x' as a
    // string.
    EXPECT_EQ(rb[0].args, (std::vector<std::string>{"1", "'x'"}));
    EXPECT_EQ(rb[0].kwargs, (std::vector<std::pair<std::string, std::string>>{{"channel", "2"}}));
    EXPECT_EQ(service().calls("waveform")[0].args, (std::vector<std::string>{"[0.5, -0.5]"}));
    EXPECT_EQ(service().calls("dcwrite")[0].args, (std::vector<std::string>{"'Bias'", "0.25"}));
    EXPECT_TRUE(service().calls("poweroff")[0].args.empty());
    EXPECT_EQ(service().calls("reboot").size(), 1u);
    // One connection serves every operation.
    EXPECT_EQ(service().connections(), 1);
}

TEST_F(DravikTest, IdelayQueryGivesTheProgressText) {
    // eq and under are the numbers of '=' and '_' marks around the '>', and length is that of the
    // whole text.
    struct Case {
        double reply;
        std::string head;
        std::size_t eq, under, length;
    };
    // The percentage is rounded but the marks are cut to whole numbers: 0.999 shows 100% with 49
    // marks, since 49.95 is cut. For 0.125 there are 6.25 and 43.75 marks, cut to 6 and 43, so the
    // bar is one short of 50. Beyond the ends a negative count gives no marks: 1.2 has 60 '=' and
    // no '_', and -0.1 has 55 '_'. A space stands where a minus sign would.
    const std::vector<Case> cases{
        {0, " 0% [", 0, 50, 57},      {0.125, " 12% [", 6, 43, 57}, {0.25, " 25% [", 12, 37, 57},
        {0.5, " 50% [", 25, 25, 58},  {0.999, " 100% [", 49, 0, 58}, {1, " 100% [", 50, 0, 59},
        {1.2, " 120% [", 60, 0, 69},  {-0.1, "-10% [", 0, 55, 63},
    };
    auto d = client();
    for (const auto& c : cases) {
        replyDouble(c.reply);
        const Value v = d->idelay({"query"});
        ASSERT_TRUE(v.is<std::string>()) << c.reply;
        const std::string want = c.head + std::string(c.eq, '=') + ">" + std::string(c.under, '_') + "]";
        EXPECT_EQ(v.as<std::string>(), want) << c.reply;
        EXPECT_EQ(v.as<std::string>().size(), c.length) << c.reply;
    }
    // An integer reply is multiplied as an integer.
    reply(ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(1); }));
    // The keyword form of the query gives the same text as the positional one. A full bar has no
    // '_' between '>' and the bracket.
    EXPECT_EQ(d->idelay({}, {{"name", "query"}}), Value(" 100% [" + std::string(50, '=') + ">]"));
}

TEST_F(DravikTest, IdelayQueryDetectionAndOtherReplies) {
    auto d = client();
    replyDouble(0.5);
    // "query" as the second of several positional arguments.
    EXPECT_TRUE(d->idelay({1, "query", 3}).is<std::string>());
    // Without "query" the numeric reply comes back unchanged.
    EXPECT_EQ(d->idelay({1, "other"}, {{"name", "set"}}), Value(0.5));
    // Index 1 is the second call, the one without a query.
    EXPECT_EQ(service().calls("idelay")[1].kwargs, (std::vector<std::pair<std::string, std::string>>{{"name", "'set'"}}));

    // A mapping reply to a query is returned as it is.
    reply(ts::HostReply::value([](ts::HostPacker& pk) {
        pk.pack_map(1);
        pk.pack(std::string("ch1"));
        pk.pack(12);
    }));
    EXPECT_EQ(d->idelay({}, {{"name", "query"}}), Value(Map{{"ch1", 12}}));

    // Replies that give no progress text fail after the call was made.
    replyDouble(std::nan(""));
    EXPECT_THROW(d->idelay({"query"}), ferrask::ValueError);
    replyDouble(INFINITY);
    EXPECT_THROW(d->idelay({"query"}), ferrask::OverflowError);
    replyDouble(1e300);
    EXPECT_THROW(d->idelay({"query"}), ferrask::ValueError);
    reply(ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(std::string("busy")); }));
    EXPECT_THROW(d->idelay({"query"}), ferrask::TypeError);
    // Three calls above succeeded and four failed. All seven reached the service, so the failures
    // came from turning the reply into text.
    EXPECT_EQ(service().calls("idelay").size(), 7u);
}

TEST_F(DravikTest, WriteSendsFilterCoefficientsAsJsonText) {
    auto d = client();
    struct Case {
        Value name, value;
        std::string sent;
    };
    // Only the exact names select the JSON form. Single quotes in the expected text mark a string,
    // so "IIR" sends its list as text while lower-case "iir" sends a real list. A string value
    // gets JSON's own double quotes inside the outer ones.
    const std::vector<Case> cases{
        {"IIR", List{1, 2.5, -3}, "'[1, 2.5, -3]'"},
        {"IIR_FILTER_COE", Map{{"a", List{1e-05}}}, "'{\"a\": [1e-05]}'"},
        {"IIR", "abc", "'\"abc\"'"},
        {"iir", List{1, 2.5, -3}, "[1, 2.5, -3]"},
        {"Amplitude", 0.5, "0.5"},
    };
    for (const auto& c : cases) d->write(c.name, c.value, {{"channel", 1}});
    const auto sent = service().calls("write");
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Index 0 holds the name, so the value is at index 1.
        EXPECT_EQ(sent[i].args.at(1), cases[i].sent) << i;
        EXPECT_EQ(sent[i].kwargs.at(0).first, "channel");
    }
    // A value with no JSON form is refused before anything is sent.
    EXPECT_THROW(d->write("IIR", Bytes{1, 2}), ferrask::TypeError);
    // The count is that of the table alone, so the refused write never reached the service.
    EXPECT_EQ(service().calls("write").size(), cases.size());
}

TEST_F(DravikTest, RunSendsJtSettingsAsAnOrderedMapping) {
    auto d = client();
    d->run({1});
    d->run({}, {{"jt_settings", Value()}});
    // The pairs may be lists or tuples and are joined into one mapping in the order given: b stays
    // before a. Sorting the keys would break the expected text.
    d->run({}, {{"jt_settings", List{List{"b", 1}, fd::Tuple{{"a", 2}}}}, {"mode", 3}});
    d->run({}, {{"jt_settings", Map{{"z", 1}, {"y", 2}}}});
    const auto sent = service().calls("run");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[0].kwargs.empty());
    EXPECT_EQ(sent[1].kwargs, (std::vector<std::pair<std::string, std::string>>{{"jt_settings", "nil"}}));
    EXPECT_EQ(sent[2].kwargs,
              (std::vector<std::pair<std::string, std::string>>{{"jt_settings", "{'b': 1, 'a': 2}"}, {"mode", "3"}}));
    EXPECT_EQ(sent[3].kwargs, (std::vector<std::pair<std::string, std::string>>{{"jt_settings", "{'z': 1, 'y': 2}"}}));

    // A plain number is no mapping and no list of pairs, which is a wrong type. A list entry with
    // three items has the right type but cannot be a key and a value, so it is a ValueError.
    EXPECT_THROW(d->run({}, {{"jt_settings", 5}}), ferrask::TypeError);
    EXPECT_THROW(d->run({}, {{"jt_settings", List{List{"a", 1, 2}}}}), ferrask::ValueError);
    // Still the four calls from before: both refusals came ahead of sending.
    EXPECT_EQ(service().calls("run").size(), 4u);
}

TEST_F(DravikTest, AdcwriteSerialisesArgumentsAndDecodesTheReply) {
    // The reply: a serialised mapping holding a list and a complex number.
    const auto body = ts::hostPack([](ts::HostPacker& pk) {
        pk.pack_map(2);
        pk.pack(std::string("iq"));
        pk.pack_array(2);
        pk.pack(1);
        pk.pack(2.5);
        pk.pack(std::string("c"));
        // A complex number travels as an extension of 16 bytes, the real part first and then the
        // imaginary one, each a double in the machine's own byte order.
        double parts[2] = {0.5, -1.0};
        pk.pack_ext(16, 3);
        pk.pack_ext_body(reinterpret_cast<const char*>(parts), 16);
    });
    // The serialised mapping is wrapped in a byte string, so the client has to decode twice: first
    // the reply, then the bytes in it.
    reply(ts::HostReply::value([&](ts::HostPacker& pk) {
        pk.pack_bin(static_cast<std::uint32_t>(body.size()));
        pk.pack_bin_body(reinterpret_cast<const char*>(body.data()), body.size());
    }));
    auto d = client();
    const Value got = d->adcwrite("mixer", {List{1, 2}, std::complex<double>(1, 2)}, {{"channel", 3}});
    EXPECT_EQ(got, Value(Map{{"iq", List{1, 2.5}}, {"c", std::complex<double>(0.5, -1.0)}}));

    const auto sent = service().calls("adcwrite");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].args.size(), 3u);
    EXPECT_EQ(sent[0].args[0], "'mixer'");
    // Each extra argument went as the byte string of its serialised form.
    for (std::size_t i = 1; i < 3; ++i) {
        // The first unpacking must give a byte string, and decoding its content must give back the
        // original value. An argument packed directly, without the wrapping, would fail the type
        // check.
        auto outer = msgpack::unpack(reinterpret_cast<const char*>(sent[0].raw_args[i].data()), sent[0].raw_args[i].size());
        ASSERT_EQ(outer.get().type, msgpack::type::BIN);
        const Bytes inner(outer.get().via.bin.ptr, outer.get().via.bin.ptr + outer.get().via.bin.size);
        EXPECT_EQ(fd::decodeValue(inner), i == 1 ? Value(List{1, 2}) : Value(std::complex<double>(1, 2)));
    }
    EXPECT_EQ(sent[0].kwargs, (std::vector<std::pair<std::string, std::string>>{{"channel", "3"}}));

    // No extra argument, a reply of nothing.
    reply(ts::HostReply::nil());
    EXPECT_TRUE(d->adcwrite("reset").isNone());
    EXPECT_EQ(service().calls("adcwrite")[1].args, (std::vector<std::string>{"'reset'"}));

    // Serialised content that is not plain data is refused.
    for (const ts::HostBytes& bad : {ts::HostBytes{0xd4, 0x2a, 0x00}, ts::HostBytes{0xd7, 0x02, 0, 0, 0, 0, 0, 0, 0, 1}}) {
        reply(ts::HostReply::value([&](ts::HostPacker& pk) {
            pk.pack_bin(static_cast<std::uint32_t>(bad.size()));
            pk.pack_bin_body(reinterpret_cast<const char*>(bad.data()), bad.size());
        }));
        EXPECT_THROW(d->adcwrite("x"), ferrask::ValueError);
    }
    // A reply that is not a byte string has nothing to decode and is a wrong type, unlike the
    // unacceptable content above, which is a ValueError.
    reply(ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(3); }));
    EXPECT_THROW(d->adcwrite("x"), ferrask::TypeError);
}

TEST_F(DravikTest, RestartServiceReturnsAtOnceAndSharesTheConnection) {
    service().setScript([](const ts::HostRequest& r) {
        // No answer ever comes to the restart call, so its thread waits for the full time-out
        // while the rest of the test goes on.
        if (r.name == "restart_service") return ts::HostReply::silent();
        return ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(7); });
    });
    // The longer time-out leaves a clear gap between returning at once and waiting for the call.
    // It is set before the client is made.
    fp::config().services.dravik_timeout = 5.0;
    auto d = client();
    const auto t0 = std::chrono::steady_clock::now();
    d->restart_service();
    EXPECT_LT(ts::secondsSince(t0), 4.0);  // not the call's time-out
    // Waiting until the restart request has arrived makes sure that the readback below overlaps
    // with it on the connection.
    ASSERT_TRUE(service().waitFor(1, [](const ts::HostRequest& r) { return r.op == "CALL" && r.name == "restart_service"; }, 10s));
    // The caller goes on while the restart call still waits on the same
    // connection; each gets its own reply.
    EXPECT_EQ(d->readback(), Value(7));
    EXPECT_EQ(service().connections(), 1);
    // The object does not go before the thread's call ended (time-out 5 s).
    d.reset();
    // The clock started before the restart call, so a destructor that waits for the thread cannot
    // finish much before 5 seconds. The bound leaves a tenth of a second of slack.
    EXPECT_GE(ts::secondsSince(t0), 4.9);
}

TEST_F(DravikTest, RestartServiceLookupFailureRaisesHere) {
    auto d = client();
    // The readback serves only to break the connection, so that the next call starts on a dead
    // one.
    reply(ts::HostReply::close());
    EXPECT_THROW(d->readback(), ferrask::ConnectionError);
    // Broken connection: the lookup fails on the caller's thread.
    EXPECT_THROW(d->restart_service(), ferrask::ConnectionError);
}

TEST_F(DravikTest, RemoteObjectsAreReadAnewAtEveryAccess) {
    auto d = client();
    const Value w1 = d->waveforms();
    const Value w2 = d->waveforms();
    const Value a = d->arrays();
    ASSERT_TRUE(w1.is<fd::RemoteRef>());
    // Both handles are still held here, so neither object has been released and equal ids would
    // mean that the first result was reused.
    EXPECT_NE(w1.as<fd::RemoteRef>()->id(), w2.as<fd::RemoteRef>()->id());
    EXPECT_EQ(service().waitFor(2, [](const ts::HostRequest& r) { return r.op == "GETATTR" && r.name == "waveforms"; }, 1s),
              true);
    // A call on a remote object is recorded under the dotted path, here arrays.zeros.
    fd::asRemote(a)->call("zeros", {8});
    EXPECT_EQ(service().calls("arrays.zeros").at(0).args, (std::vector<std::string>{"8"}));
    EXPECT_THROW(fd::asRemote(Value(1)), ferrask::TypeError);
}

TEST_F(DravikTest, DroppedRemoteObjectsAreReleased) {
    auto d = client();
    std::uint64_t id;
    {
        // This is the only handle to the object. Leaving the block destroys it, and that has to
        // send the release; the id is kept outside for the check.
        const Value w = d->waveforms();
        id = w.as<fd::RemoteRef>()->id();
    }
    // The release is waited for, up to one second, since the service may record it a little after
    // the handle is gone.
    EXPECT_TRUE(service().waitFor(1, [&](const ts::HostRequest& r) { return r.op == "RELEASE" && r.object == id; }, 1s));
}

TEST_F(DravikTest, ConnectMovesOnlyWhenTheNewConnectionOpens) {
    auto d = client();
    const auto home = d->port;
    d->port = closedPort();
    // The new port is tried while the old connection stays open. After the failure the readback
    // still reaches the first service, although port names another.
    EXPECT_THROW(d->connect(), ferrask::ConnectionError);
    d->readback();
    EXPECT_EQ(service().calls("readback").size(), 1u);

    ts::BoardHostService other({});
    d->port = other.port();
    d->connect();
    d->readback();
    EXPECT_EQ(other.calls("readback").size(), 1u);
    // The first service keeps its count of one, so after a successful connect the call went to the
    // new service alone.
    EXPECT_EQ(service().calls("readback").size(), 1u);
    (void)home;
}

TEST_F(DravikTest, ConstructionFailsWhenNothingListens) {
    // The constructor itself connects, so the failure comes here and not at the first call.
    EXPECT_THROW(fd::Dravik("127.0.0.1", closedPort()), ferrask::ConnectionError);
}

// The resolver's own text, with the host and port it could not reach. The
// test's network has no route to any name server, so the name cannot leave
// the machine.
TEST_F(DravikTest, AHostThatDoesNotResolveIsNamedWithItsPort) {
    // The top-level name .invalid is reserved and never resolves in the public name system.
    const std::string message =
        ts::errorText<ferrask::ConnectionError>([&] { fd::Dravik("no-such-host.invalid", std::int64_t{9904}); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(message.rfind("[Errno ", 0), 0u) << message;
    EXPECT_NE(message.find(R"(host "no-such-host.invalid", port 9904)"), std::string::npos) << message;
}

TEST_F(DravikTest, SilentServiceTimesOut) {
    reply(ts::HostReply::silent());
    auto d = client();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string message = ts::errorText<ferrask::TimeoutError>([&] { d->readback(); });
    const double waited = ts::secondsSince(t0);
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    // The fixture sets a time-out of 1 second. The lower bound allows for small clock differences
    // and the upper one for a slow machine.
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
}

TEST_F(DravikTest, ALateReplyIsNeverTakenForTheNextCall) {
    service().setScript([](const ts::HostRequest& r) {
        // The delay of 1300 ms outlasts the one-second time-out by 300 ms. The late reply thus
        // arrives while the next call is waiting, and that call still has time left for its own
        // reply.
        if (r.name == "read") return ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(std::string("late")); }).after(1300ms);
        return ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(std::string("fresh")); });
    });
    auto d = client();
    EXPECT_THROW(d->read(), ferrask::TimeoutError);
    // The service answers in order: the late reply comes first and is dropped.
    EXPECT_EQ(d->readback(), Value("fresh"));
}

TEST_F(DravikTest, ServiceErrorsArriveAsTheirKind) {
    auto d = client();
    reply(ts::HostReply::error("ValueError", "通道设置错误"));
    // A kind that the client has its own error type for arrives as that type, with the service's
    // text unchanged, here in UTF-8.
    EXPECT_EQ(ts::errorText<ferrask::ValueError>([&] { d->readback(); }), "通道设置错误");
    reply(ts::HostReply::error("PermissionError", "not allowed"));
    if (const auto e = ts::caughtError<fd::RemoteError>([&] { d->reboot(); })) {
        // A kind that becomes a RemoteError keeps its name in remote_kind and as a prefix of the
        // message.
        EXPECT_EQ(e->remote_kind(), "PermissionError");
        EXPECT_EQ(std::string(e->what()), "PermissionError: not allowed");
    }
    // The connection stays usable after a service error.
    reply(ts::HostReply::nil());
    EXPECT_TRUE(d->readback().isNone());
}

TEST_F(DravikTest, MalformedRepliesCloseTheConnection) {
    auto frame = [](const ts::HostBytes& body) { return ts::hostFrame(body); };
    ts::HostBytes deep{0x93, 0x05, 0x01};
    // Forty arrays of one element each are nested around the final value, so the frame is well
    // formed and only its depth is at fault.
    for (int i = 0; i < 40; ++i) deep.push_back(0x91);
    deep.push_back(0x00);
    struct Case {
        const char* name;
        ts::HostBytes raw;
    };
    const std::vector<Case> cases{
        {"oversized", {0xff, 0xff, 0xff, 0xff, 0x93}},
        {"zero_length", {0, 0, 0, 0}},
        {"unknown_kind", frame({0x92, 0x09, 0x01})},
        {"wrong_field_count", frame({0x92, 0x05, 0x01})},
        {"too_deep", frame(deep)},
        {"not_plain", frame({0x93, 0x05, 0x01, 0xd4, 0x2a, 0x00})},
        {"garbage", frame({0xc1})},
        {"greeting_again", frame({0x93, 0x00, 0x01, 0xc0})},
    };
    for (const auto& c : cases) {
        reply(ts::HostReply::rawBytes(c.raw));
        auto d = client();
        const std::string message = ts::errorText<ferrask::ConnectionError>([&] { d->readback(); });
        EXPECT_NE(message, "<no error>") << c.name;
        // Nothing more goes over a connection the service broke.
        EXPECT_THROW(d->readback(), ferrask::ConnectionError) << c.name;
        // One recorded call means that the second readback failed in the client without being
        // sent.
        EXPECT_EQ(service().calls("readback").size(), 1u) << c.name;
        // The client goes before the service it is connected to is replaced. The fresh service
        // starts with an empty record, which the count of one in the next round depends on.
        d.reset();
        service_ = std::make_unique<ts::BoardHostService>(ts::BoardHostService::Settings{});
    }
}

// A reply that reaches the client in pieces is waited for: split after
// every byte of its frame in turn, and a byte at a time, each call returns
// the whole value and the connection stays in use.
TEST_F(DravikTest, RepliesInPiecesAreWaitedFor) {
    reply(ts::HostReply::value([](ts::HostPacker& pk) { pk.pack(123456); }));
    auto d = client();
    // 4 bytes of length, then [5, id, 123456]: 8 bytes.
    for (int split = -1; split < 12; ++split) {
        service().setReplySplit(split);
        EXPECT_EQ(d->readback(), Value(123456)) << split;
    }
    // A client that gave up on a partial reply and connected again would raise this count.
    EXPECT_EQ(service().connections(), 1);
}

TEST_F(DravikTest, TruncatedReplyEndsTheCallWithAConnectionError) {
    // The length promises 100 bytes; 3 come, then the service closes.
    reply(ts::HostReply::rawBytes({0, 0, 0, 100, 0x93, 0x05, 0x01}));
    service().setScript([](const ts::HostRequest&) { return ts::HostReply::rawBytes({0, 0, 0, 100, 0x93, 0x05, 0x01}); });
    auto d = client();
    // The readback blocks this thread, so another one has to stop the service. It does so after
    // 200 ms, well within the one-second time-out, and the call therefore ends by the closed
    // connection and not by waiting too long.
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        service().stop();
    });
    EXPECT_THROW(d->readback(), ferrask::ConnectionError);
    // The thread uses the fixture's service, so it must end before the test does. A failed
    // expectation above does not return, so the join is still reached.
    closer.join();
}

using DravikKeys = ts::NetworkTest;

// The key belongs to the settings a service is built with, so this test makes its own services and
// sets and resets the configuration itself.
TEST_F(DravikKeys, SharedKeyChallengeResponse) {
    fp::config() = fp::Config{};
    fp::config().services.dravik_timeout = 1.0;
    ts::BoardHostService::Settings s;
    s.key = "s3cret-key";
    ts::BoardHostService service(s);
    const auto port = static_cast<std::int64_t>(service.port());

    fp::config().services.dravik_authkey = "s3cret-key";
    // The key is read when a connection is opened. This client stays connected while the
    // configured key changes below, which the later checks rely on.
    fd::Dravik ok("127.0.0.1", port);
    ok.readback();
    EXPECT_EQ(service.calls("readback").size(), 1u);

    fp::config().services.dravik_authkey = "wrong";
    const std::string refused = ts::errorText<ferrask::ConnectionError>([&] { fd::Dravik d("127.0.0.1", port); });
    EXPECT_NE(refused.find("refused the key"), std::string::npos) << refused;
    // The wrong key is literally the word "wrong", so the search would find it if the message
    // repeated it.
    EXPECT_EQ(refused.find("wrong"), std::string::npos) << "the key must not appear in messages";
    EXPECT_EQ(service.refusedKeys(), 1);

    // With no key configured at all, a service that demands one cannot be opened either.
    fp::config().services.dravik_authkey.reset();
    EXPECT_THROW(fd::Dravik("127.0.0.1", port), ferrask::ConnectionError);

    // An empty key is no key: refused, naming it, before anything connects.
    fp::config().services.dravik_authkey = "";
    // The attempts above may have been counted too, so the check compares with the count at this
    // point and not with a fixed number.
    const int before = service.connections();
    const std::string empty = ts::errorText<ferrask::ValueError>([&] { fd::Dravik d("127.0.0.1", port); });
    EXPECT_NE(empty.find("services.dravik_authkey is empty"), std::string::npos) << empty;
    EXPECT_EQ(service.connections(), before);
    EXPECT_THROW(ok.connect(), ferrask::ValueError);
    ok.readback();
    EXPECT_EQ(service.calls("readback").size(), 2u) << "a refused connect keeps the connection in use";

    // A client with a key does not talk to a service that asks for none.
    ts::BoardHostService open({});
    fp::config().services.dravik_authkey = "s3cret-key";
    EXPECT_THROW(fd::Dravik("127.0.0.1", static_cast<std::int64_t>(open.port())), ferrask::ConnectionError);
    fp::config() = fp::Config{};
}
