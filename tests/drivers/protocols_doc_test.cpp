// The byte examples of docs/protocols.md against the library: a session of
// the board-host client played from the document's bytes, the keyed
// handshake's proofs, keys and tags, value encodings, and the queue
// manager's and receive service's messages through the transport's
// decoders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/dravik.hpp>
#include <ferrask/dravik_value.hpp>
#include <ferrask/infrastructure/hmac.hpp>
#include <ferrask/infrastructure/pivrane.hpp>
#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>
#include "support/gtest/expect_error.hpp"
#include "support/gtest/network_test.hpp"
#include "support/tcp_service.hpp"

namespace fd = ferrask::drivers;
namespace fi = ferrask::infrastructure;
namespace ts = ferrask::testsupport;
namespace fp = ferrask::platform;
using ferrask::Bytes;

namespace {

// Every ```hex <name> block of the document, its bytes in order.
std::map<std::string, Bytes> docExamples() {
    // The path starts from this source file and climbs from tests/drivers to the root, so the test
    // needs the source tree where it runs.
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "docs" / "protocols.md";
    std::ifstream in(path);
    // The ASSERT macros need a function returning void. When the file cannot be opened the map
    // stays empty, and each later lookup reports its own failure.
    EXPECT_TRUE(in) << path;
    std::map<std::string, Bytes> out;
    std::string line, name;
    bool inside = false;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. Code blocks of other kinds never set `inside`, and their lines are passed
        // over.
        if (!inside && line.rfind("```hex ", 0) == 0) {
            // The fence, "hex" and the space take 3 + 3 + 1 = 7 characters; the rest of the line
            // is the name.
            name = line.substr(7);
            EXPECT_EQ(out.count(name), 0u) << "two examples named " << name;
            // Creates the entry at once, so a block without bytes still counts as an example and a
            // second one of the same name is noticed.
            out[name];
            inside = true;
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
        } else if (inside) {
            std::istringstream words(line);
            std::string w;
            while (words >> w) {
                EXPECT_EQ(w.size(), 2u) << name << ": " << w;
                // Each word is one byte in hex, so "ff" becomes 255; a word that does not start as
                // a hex number makes stoul throw.
                out[name].push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
            }
        }
    }
    return out;
}

const std::map<std::string, Bytes>& examples() {
    // The document is read once, on first use. Initialising a local static is thread-safe, which
    // matters because the service thread below also looks up examples.
    static const auto e = docExamples();
    return e;
}

const Bytes& example(const std::string& name) {
    const auto it = examples().find(name);
    if (it == examples().end()) {
        ADD_FAILURE() << "no example " << name;
        // The function returns a reference, so the fallback must outlive the call. The failure is
        // recorded and the caller goes on with empty bytes.
        static const Bytes none;
        return none;
    }
    return it->second;
}

// The end is excluded: range(0, 32) gives the 32 bytes 0 to 31.
Bytes range(std::uint8_t from, std::uint8_t to) {
    Bytes b;
    for (unsigned i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// A message without its 4-byte length, split into body and 32-byte tag.
struct Tagged {
    Bytes body, tag;
};
Tagged splitTagged(const Bytes& message) {
    EXPECT_GE(message.size(), 4u + fi::TAG_LEN);
    // The length is written high byte first and counts body and tag but not its own 4 bytes, hence
    // the n + 4 below.
    const std::uint32_t n = (std::uint32_t{message[0]} << 24) | (message[1] << 16) | (message[2] << 8) | message[3];
    EXPECT_EQ(n + 4u, message.size());
    const auto tag_at = message.end() - static_cast<std::ptrdiff_t>(fi::TAG_LEN);
    return {Bytes(message.begin() + 4, tag_at), Bytes(tag_at, message.end())};
}

Bytes tagOf(const Bytes& key, const Bytes& body) {
    // Tags depend on how many messages came before, so a new object each time gives the tag of the
    // first message under this key.
    fi::MessageTags tags(key);
    std::array<std::uint8_t, fi::TAG_LEN> t{};
    tags.tag(body, t);
    return Bytes(t.begin(), t.end());
}

}  // namespace

// Fixed nonces make every proof, key and tag repeatable, so they can be compared with the document
// byte for byte. The steps build on each other: proofs from the shared key, session keys from the
// same inputs, then tags made with those session keys.
TEST(ProtocolsDoc, KeyedSessionExamples) {
    const std::string key = "s3cret-key";
    const Bytes ns = range(0, 32), nc = range(32, 64);
    // Key and nonces are the same in all four calls; the label alone tells the protocols and the
    // two sides apart.
    EXPECT_EQ(fi::nonceProof(key, "ferrask-rpc client", ns, nc), example("rpc-client-proof"));
    EXPECT_EQ(fi::nonceProof(key, "ferrask-rpc service", ns, nc), example("rpc-service-proof"));
    EXPECT_EQ(fi::nonceProof(key, "pivrane-queue client", ns, nc), example("queue-client-proof"));
    EXPECT_EQ(fi::nonceProof(key, "pivrane-queue service", ns, nc), example("queue-service-proof"));

    // Each direction has its own key, so the call below is tagged with one and the reply with the
    // other.
    const auto rpc = fi::sessionKeys(key, "ferrask-rpc", ns, nc);
    EXPECT_EQ(rpc.client_to_service, example("rpc-key-client-to-service"));
    EXPECT_EQ(rpc.service_to_client, example("rpc-key-service-to-client"));

    // The first call: the body the client encodes for readback() and its tag.
    const auto call = splitTagged(example("rpc-first-call-tagged"));
    // Comparing the body first shows whether a mismatch comes from the encoding or from the tag.
    EXPECT_EQ(fd::encodeValue(fd::List{3, 1, 0, "readback", fd::List{}, fd::Map{}}), call.body);
    EXPECT_EQ(tagOf(rpc.client_to_service, call.body), call.tag);
    const auto reply = splitTagged(example("rpc-first-reply-tagged"));
    EXPECT_EQ(fd::encodeValue(fd::List{5, 1, 123456}), reply.body);
    EXPECT_EQ(tagOf(rpc.service_to_client, reply.body), reply.tag);
    // A tag counts its message: the same body as the second message has
    // another tag.
    fi::MessageTags second(rpc.service_to_client);
    std::array<std::uint8_t, fi::TAG_LEN> t{};
    // Tagging uses up the first place in the count, so the check that follows treats the same body
    // as message two and must refuse the tag.
    second.tag(reply.body, t);
    EXPECT_TRUE(second.check(reply.body, t) == false);

    // Same key and nonces as above, but another label, which gives the queue its own pair of keys.
    const auto queue = fi::sessionKeys(key, "pivrane-queue", ns, nc);
    const auto login = splitTagged(example("queue-login-tagged"));
    EXPECT_EQ(tagOf(queue.client_to_service, login.body), login.tag);
}

TEST(ProtocolsDoc, ValueExamples) {
    fd::NdArray a;
    a.dtype = "int16";
    a.shape = {2};
    // Two int16 items, 4 bytes in all: 1 and -1, low byte first.
    a.data = {0x01, 0x00, 0xff, 0xff};
    const std::vector<std::pair<const char*, fd::Value>> cases{
        {"value-complex", std::complex<double>(1, -2)},
        {"value-tuple", fd::Tuple{{1, 2}}},
        {"value-set", fd::Set{{"a"}}},
        {"value-ndarray", a},
        {"value-map", fd::Map{{"mode", "raw"}, {"n", 1.5}}},
    };
    for (const auto& [name, v] : cases) {
        SCOPED_TRACE(name);
        // Checks both directions, since an encoder and a decoder sharing the same mistake would
        // still agree with each other but not with the document.
        EXPECT_EQ(fd::encodeValue(v), example(name));
        EXPECT_EQ(fd::decodeValue(example(name)), v);
    }
}

TEST(ProtocolsDoc, QueueManagerAndReceiveServiceExamples) {
    // Cuts off the 4-byte length. It is applied to the hello alone; the other examples here go to
    // their decoders whole.
    auto body = [](const Bytes& m) { return Bytes(m.begin() + 4, m.end()); };
    const auto hello = fi::decodeManagerMessage(body(example("queue-hello")));
    EXPECT_EQ(hello.kind, 0);
    EXPECT_EQ(hello.bytes, range(0, 32));

    const auto handle = fi::decodeManagerMessage(example("queue-reply-handle"));
    EXPECT_EQ(handle.kind, 5);
    EXPECT_EQ(handle.id, 1);
    // The value is kept as undecoded MessagePack: 0x64 is the one-byte form of 100.
    EXPECT_EQ(handle.value, Bytes{0x64});

    const auto item = fi::decodeQueueItem(example("queue-item"));
    EXPECT_EQ(item.request, 7);
    EXPECT_EQ(item.payloads.toVector(), std::vector<Bytes>{Bytes({1, 2, 3})});
    // Builds a reply by hand: 93 opens a list of three, then come kind 5 and id 4, and the queue
    // item follows as the third entry. The decoder must return that entry's bytes untouched.
    Bytes in_reply{0x93, 0x05, 0x04};
    in_reply.insert(in_reply.end(), example("queue-item").begin(), example("queue-item").end());
    EXPECT_EQ(fi::decodeManagerMessage(in_reply).value, example("queue-item"));

    const auto empty = fi::decodeManagerMessage(example("queue-empty"));
    EXPECT_EQ(empty.kind, 6);
    EXPECT_EQ(empty.id, 5);
    // A message of kind 6 carries an error in place of a value, and its kind is given as text.
    EXPECT_EQ(empty.error_kind, "Empty");

    const auto response = fi::decodeRpcResponse(example("recv-response"));
    // The result is dereferenced below, so an absent one has to end the test here.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->msgid, 1u);
    EXPECT_EQ(response->result, 7);
    // The decoder reports how many bytes the response took, which must be the whole example.
    EXPECT_EQ(response->consumed, example("recv-response").size());

    const Bytes mac{0x02, 0xfe, 0, 0, 0, 2};
    // The first argument is the message id, and a response carries the id of its request: withdraw
    // uses 2, the probe 3, settle 5 and extend 8.
    EXPECT_EQ(fi::encodeRecvRequest(1, mac, 70, 1, 3.0), example("recv-request"));
    EXPECT_EQ(fi::encodeWithdrawRequest(2, 7), example("withdraw-request"));
    const auto withdrawn = fi::decodeRpcResponse(example("withdraw-response"));
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->msgid, 2u);
    EXPECT_EQ(withdrawn->result, 1);
    EXPECT_EQ(fi::encodeSettleRequest(3, 0, std::nullopt), example("settle-probe-request"));
    const auto probed = fi::decodeRpcResponse(example("settle-probe-response"));
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->msgid, 3u);
    EXPECT_EQ(probed->result, 0);
    EXPECT_EQ(fi::encodeRecvRequest(4, mac, 70, 1, std::nullopt), example("recv-request-armed"));
    EXPECT_EQ(fi::encodeSettleRequest(5, 8, 10.0), example("settle-request"));
    const auto settled = fi::decodeRpcResponse(example("settle-response"));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->msgid, 5u);
    EXPECT_EQ(settled->result, 1);
    EXPECT_EQ(fi::encodeRecvRequest(6, mac, 70, 5, std::nullopt, "recv", 5), example("recv-request-spare"));
    EXPECT_EQ(fi::encodeExtendRequest(8, 9, 1), example("extend-request"));
    const auto extended = fi::decodeRpcResponse(example("extend-response"));
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->msgid, 8u);
    EXPECT_EQ(extended->result, 1);
    // The login request is [3, id, "login", [MAC]] in plain MessagePack.
    EXPECT_EQ(fd::encodeValue(fd::List{3, 1, "login", fd::List{mac}}), splitTagged(example("queue-login-tagged")).body);
}

// The board-host client against a service that says exactly the document's
// bytes and expects exactly the document's bytes back.
using ProtocolsDocSession = ts::NetworkTest;

TEST_F(ProtocolsDocSession, BoardHostSessionByteForByte) {
    fp::config() = fp::Config{};
    // Set before the client is built below. The configuration is shared by the whole program, so
    // the test starts from the defaults and puts them back at its end.
    fp::config().services.dravik_timeout = 20.0;
    // Guards `heard`, which the service's thread fills while the test's thread reads it.
    std::mutex mu;
    std::vector<Bytes> heard;
    ts::TcpService service("127.0.0.1", 0, [&](ts::TcpSession& s) {
        // Reads one message and stores it with its length in front, as the document's examples
        // have it. It returns false when the connection ends early, and nothing is stored then.
        auto hear = [&] {
            std::uint8_t len[4];
            if (!s.readExact(len, 4)) return false;
            const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
            // Starts with the 4 length bytes and grows to 4 + n, so the body is read in right
            // behind them.
            Bytes m(len, len + 4);
            m.resize(4 + n);
            if (!s.readExact(m.data() + 4, n)) return false;
            std::lock_guard lk(mu);
            heard.push_back(m);
            return true;
        };
        // The service speaks first; the client's first call comes after this greeting.
        if (!s.write(example("rpc-hello-open"))) return;
        // The answers are fixed and sent in this order whatever the client asked. The calls
        // themselves are compared only at the end, so a wrong call shows up there.
        for (const char* answer : {"rpc-reply-int", "rpc-error", "rpc-reply-remote"}) {
            if (!hear() || !s.write(example(answer))) return;
        }
        // No answer is written to the fourth message.
        hear();  // the release
    });
    {
        // Port 0 lets the system choose a free port, so the real one is asked from the service.
        fd::Dravik d("127.0.0.1", static_cast<std::int64_t>(service.port()));
        EXPECT_EQ(d.readback({1, "a"}), fd::Value(123456));
        // The service's error reply comes back to the caller as an exception of the matching type,
        // and the connection stays usable for the next call.
        ts::expectError<ferrask::ValueError>([&] { d.dcwrite("bias", 0.25, {{"channel", 3}}); }, "bad channel");
        // Declared after the client and so destroyed before it: the remote object is let go while
        // the client still exists to send the release.
        const auto w = d.waveforms();
        EXPECT_EQ(fd::asRemote(w)->id(), 100u);
    }
    const auto want = std::vector<Bytes>{example("rpc-call-readback"), example("rpc-call-dcwrite"),
                                         example("rpc-getattr"), example("rpc-release")};
    // The service's thread may take in the release after the block above has ended, so this polls
    // for up to 200 x 25 ms = 5 seconds and stops as soon as four messages are there.
    for (int i = 0; i < 200; ++i) {
        {
            // Held for the look alone; keeping it during the sleep would block the service from
            // storing the message being waited for.
            std::lock_guard lk(mu);
            if (heard.size() >= want.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::lock_guard lk(mu);
    // Compares count, order and bytes at once, so an extra, missing or swapped message fails as
    // well.
    EXPECT_EQ(heard, want);
    fp::config() = fp::Config{};
}
