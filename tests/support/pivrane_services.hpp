#pragma once
// Stand-ins for the two local services of the Pivrane transport, speaking
// the protocols documented in docs/protocols.md with their own code
// (msgpack-c directly, sealed_session.hpp for the queue manager's tags), and
// moving frames for real:
//
//   queue manager      TCP (ip, manager_port): key check, login,
//                      get_send_queue, put, get
//   message-RPC        TCP (ip, rpc_port): MessagePack-RPC "recv",
//                      "listen", "settle", "extend" and "withdraw"
//   frame mover        takes each list from the send queue and writes its
//                      frames, as they are, out of a raw socket on the host
//                      end of a test wire
//   capture            reads the frames arriving on that end and fills the
//                      registered receives; each receive puts one item
//                      [request id, [payloads]] on its board's message queue
//                      when its batch is full or its time-out passed: for
//                      "recv" a silence of that long before the first
//                      payload or between two (none: no limit), for
//                      "listen" that long after the registration (none:
//                      3 s); "settle" gives a gathering "recv" a new
//                      time-out, its silence counted from then; a
//                      withdrawn receive puts nothing. A "recv"
//                      given a spare count stays after each list, holding
//                      up to that many frames that no gathering receive
//                      takes, until "extend" makes it gather again (the
//                      held frames first) or it is withdrawn
//
// Registrations belong to the connection they were made on: when it
// closes, the service drops those still gathering or holding (a mode keeps
// them, as services written before that rule may).
//
// Modes: a refused login, a silent receive (registered, never answered), a
// late answer (delivered a while after its time-out), message-RPC responses
// written in pieces (split at one byte, or a byte at a time, with a pause
// between the pieces so the client sees them apart), a message-RPC
// connection dropped once instead of answering, and one request answered
// with a given error value, an older service that knows no spare count
// and no "extend" (ignoring a fifth "recv" argument, or refusing it), one
// that knows those but not "settle", one that knows only "recv" with four
// arguments (refusing every other call by an error answer or by closing
// the connection), the answer to one "recv" held back until its list has
// been taken off the message queue, and the answer to one "recv" never
// written (the receive registered all the same). The services
// record what they were asked in order ("recv", "put", "login", ...).
//
// PivraneBoard is the board on the far end of the wire: it records every
// frame and answers by a script, at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_service.hpp"
#include "support/test_wire.hpp"

namespace ferrask::testsupport {

using PvBytes = std::vector<std::uint8_t>;

struct PivraneRecvRequest {
    PvBytes dst;
    std::int64_t type_len = 0;
    std::int64_t batch_size = 0;
    std::optional<double> timeout;
    std::int64_t id = 0;
    std::string method = "recv";  // or "listen"
    std::optional<std::int64_t> spare;  // the fifth argument of a "recv"
};

// A service written before the spare count and "extend": both answer
// "extend" and "settle" with an unknown-method error. Or one written before
// "settle" only.
enum class PivraneOldService {
    No,
    IgnoresSpare,  // takes a fifth "recv" argument and pays it no heed
    RefusesSpare,  // refuses a "recv" with five arguments, as a call of the wrong arity
    KnowsNoSettle, // holds and extends, but answers "settle" with an unknown-method error
    PartCallsOnly, // "recv" with four arguments only: every other call is refused (see PivraneRefusal)
};

// How a service refuses a call it does not take.
enum class PivraneRefusal {
    ErrorAnswer,      // an error response
    CloseConnection,  // it closes the connection without an answer
};

class PivraneServices {
public:
    struct Settings {
        std::string ip = "127.0.0.1";
        std::uint16_t manager_port = 17689;
        std::uint16_t rpc_port = 18888;
        std::string key;
        bool refuse_login = false;
        // Receives that are registered and never answered.
        bool silent = false;
        // Each receive's list is delivered this long after its time-out
        // instead of at it (and never early).
        std::chrono::milliseconds late_by{0};
        PivraneOldService old_service = PivraneOldService::No;
        PivraneRefusal refusal = PivraneRefusal::ErrorAnswer;
        // Registrations of a connection that closes are dropped with it.
        bool drops_on_close = true;
    };

    // Starts both services; frames go out of and come in through `host_end`
    // of the wire namespace `ns`. Must be made inside that namespace (its
    // loopback up).
    PivraneServices(const NetNamespace& ns, const WireEnd& host_end, Settings settings);
    ~PivraneServices();
    PivraneServices(const PivraneServices&) = delete;
    PivraneServices& operator=(const PivraneServices&) = delete;

    void setSilent(bool on) { silent_ = on; }
    // Message-RPC responses from now on: written whole (0), split after
    // byte `at` (> 0), or a byte at a time (-1).
    void setRpcSplit(int at) { rpc_split_at_ = at; }
    // The next message-RPC request is read and its connection closed
    // without an answer.
    void dropNextRpc() { rpc_drop_next_ = true; }
    // The next message-RPC request is refused with this MessagePack value
    // as its error, and registers nothing.
    void failNextRpcWith(PvBytes error_value);
    // Message-RPC connections accepted so far.
    int rpcConnections() const { return rpc_->accepted(); }
    void setLateBy(std::chrono::milliseconds d) { late_by_ms_ = d.count(); }
    // The answer to the next "recv" is written only once its list has been
    // put and taken off the message queue (and a moment more, for the
    // taker to read it), or after 10 s.
    void holdNextRecvAnswer() { hold_next_recv_ = true; }
    // The next "recv" registers its receive, but its answer is never
    // written.
    void loseNextRecvAnswer() { lose_next_recv_ = true; }

    // Everything asked of the services, in order: "login", "get_send_queue",
    // "put", "get", "recv", "listen", "extend", "withdraw"; a call refused
    // as one the service does not take as "refused <method>".
    std::vector<std::string> events();
    // Receives registered ("recv" and "listen"), in order.
    std::vector<PivraneRecvRequest> recvRequests();
    // Request ids withdrawn while still registered.
    std::vector<std::int64_t> withdrawn();
    // Lists put on the send queue.
    std::vector<std::vector<PvBytes>> sentLists();
    // Items delivered on message queues.
    int delivered() const { return delivered_.load(); }
    // The same, each with its request id and payloads, in order.
    std::vector<std::pair<std::int64_t, std::vector<PvBytes>>> deliveredItems();
    // Receives dropped because the connection they were made on closed.
    std::vector<std::int64_t> droppedOnClose();
    // Frames read off the wire so far, whoever took them.
    int framesSeen() const { return frames_seen_.load(); }
    // "extend" calls answered 1, with the more each asked for.
    std::vector<std::pair<std::int64_t, std::int64_t>> extended();
    // Every "settle" call: the request id and the time-out, and whether it
    // was answered 1.
    struct Settled {
        std::int64_t id = 0;
        std::optional<double> timeout;
        bool gathering = false;
    };
    std::vector<Settled> settled();
    int managerSessions() const { return manager_->live(); }
    int rpcSessions() const { return rpc_->live(); }
    int refusedKeys() const { return refused_keys_.load(); }
    // Messages from a client whose tag was wrong (each ends its session).
    int refusedMessages() const { return refused_messages_.load(); }
    // Queue-manager connections accepted so far.
    int managerConnections() const { return manager_->accepted(); }
    // Waits until `pred` holds (checked on every recorded event).
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    struct Pending {
        PivraneRecvRequest req;
        // Moved on by each stored payload of a "recv" receive.
        std::chrono::steady_clock::time_point deadline;
        std::vector<PvBytes> payloads;
        // Between a list and the next "extend": frames held, not gathered.
        bool holding = false;
        std::deque<PvBytes> held;
        std::int64_t spare_room = 0;  // what it may hold; 0: it ends with its list
        int session = 0;              // the connection it was made on
    };
    void managerSession(TcpSession& s);
    void rpcSession(TcpSession& s);
    void moverLoop();
    void captureLoop();
    void deliver(Pending p);
    void record(const std::string& e);
    std::int64_t queueFor(const PvBytes& dst);

    Settings settings_;
    std::atomic<bool> silent_;
    std::atomic<long> late_by_ms_;
    std::atomic<int> rpc_split_at_{0};
    std::atomic<bool> rpc_drop_next_{false};
    std::atomic<bool> hold_next_recv_{false};
    std::atomic<bool> lose_next_recv_{false};
    std::atomic<int> sessions_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> delivered_{0};
    std::atomic<int> frames_seen_{0};
    std::atomic<int> refused_keys_{0};
    std::atomic<int> refused_messages_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<PivraneRecvRequest> recv_requests_;
    std::vector<std::int64_t> withdrawn_;
    std::vector<std::pair<std::int64_t, std::int64_t>> extended_;
    std::vector<Settled> settled_;
    std::vector<std::int64_t> delivered_ids_;
    std::vector<std::pair<std::int64_t, std::vector<PvBytes>>> delivered_items_;
    std::vector<std::int64_t> dropped_on_close_;
    std::optional<PvBytes> rpc_error_next_;
    std::vector<std::vector<PvBytes>> sent_;
    std::map<std::int64_t, std::deque<PvBytes>> queues_;  // handle -> packed items
    std::map<std::string, std::int64_t> board_queues_;  // board MAC bytes -> handle
    std::int64_t next_queue_ = 100;
    std::int64_t next_request_ = 1;
    std::vector<Pending> pending_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Pending>> late_;

    std::unique_ptr<WirePeer> wire_;
    std::unique_ptr<TcpService> manager_;
    std::unique_ptr<TcpService> rpc_;
    std::thread mover_;
    std::thread capture_;
};

class PivraneBoard {
public:
    // Answers to one received frame (complete frames to send back).
    using Script = std::function<std::vector<PvBytes>(const RawFrame&)>;

    PivraneBoard(const NetNamespace& ns, const WireEnd& peer_end, Script script);
    ~PivraneBoard();

    std::vector<RawFrame> received();
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout);

private:
    std::unique_ptr<WirePeer> peer_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RawFrame> received_;
    std::thread thread_;
};

}  // namespace ferrask::testsupport
