#pragma once
// Dravik: the client of the service that runs on a board's host computer.
//
// Each operation calls the service operation of the same name over one
// remote-object connection (dravik_rpc.hpp) and returns its reply as a
// Value. Most pass their arguments through unchanged; idelay, write, run and
// adcwrite reshape an argument or the reply on the way, and restart_service
// makes its call on a thread of its own. RemoteDriver differs only in its
// text form. The client writes no log.
//
// Connection options, read from the settings (platform/config.hpp) each time
// a connection is opened:
//   services.dravik_timeout  seconds a call may wait for its reply (and the
//                            connection for its greeting); default 600
//   services.dravik_authkey  shared key for the service; default none (no
//                            authentication); an empty key raises ValueError
//                            naming it, and nothing is opened
//
// Errors of every operation: ConnectionError when the connection is broken
// or breaks (the service closed it, sent a malformed message), TimeoutError
// when the reply did not come in time, and the service's own error for a
// call that failed there (the library's class of the same kind, else
// RemoteError). No operation retries.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ferrask/dravik_rpc.hpp>
#include <ferrask/dravik_value.hpp>

namespace ferrask::drivers {

inline constexpr std::int64_t DRAVIK_PORT = 9904;

// Names of the three capture modes.
inline constexpr const char* raw_mode = "raw_mode";
inline constexpr const char* avg_mode = "avg_mode";
inline constexpr const char* demodulation_mode = "demodulation_mode";

class Dravik {
public:
    static constexpr const char* raw_mode = drivers::raw_mode;
    static constexpr const char* avg_mode = drivers::avg_mode;
    static constexpr const char* demodulation_mode = drivers::demodulation_mode;

    // Connects to the service at `host` (text: a network name or address)
    // and `port` (an integer, not a truth value). Any other kind raises
    // TypeError "<argument> must be <kind>, not <given kind>" before anything
    // is stored or opened; connection failures as Connection::open.
    explicit Dravik(const Value& host, const Value& port = DRAVIK_PORT);
    // Joins the threads of restart_service: the object does not go while one
    // still waits for its reply (at most the time-out).
    virtual ~Dravik();
    Dravik(const Dravik&) = delete;
    Dravik& operator=(const Dravik&) = delete;

    // The endpoint; connect() uses the values these hold at its call.
    std::string host;
    std::int64_t port = DRAVIK_PORT;

    // "<Morvel Device [host:port]>".
    virtual std::string str() const;

    // Opens a new connection to host and port and makes it the current one;
    // when opening fails the previous connection stays in use.
    void connect();

    // Calls the service's restart_service on a new thread and returns at
    // once. Looking the operation up happens here (its failure raises here
    // and starts no thread); the call's result or failure goes nowhere.
    void restart_service();
    // The service's reply is dropped.
    void poweroff();
    void reboot();

    Value readback(const Args& args = {}, const Kwargs& kwargs = {});
    // The reply; for a query (a positional argument "query", or the keyword
    // option name = "query") whose reply is not a mapping, the progress text
    // "<sign><percent>% [====>___]" of the completion fraction: the
    // percentage rounded half to even behind a blank or minus sign, then
    // int(f x 50) "=", ">", int((1 - f) x 50) "_". A reply that is no number
    // raises TypeError, NaN ValueError, an infinity OverflowError, and bars
    // longer than a million characters ValueError (after the service ran).
    Value idelay(const Args& args = {}, const Kwargs& kwargs = {});
    // `name` must be text (TypeError otherwise). Under "IIR_FILTER_COE" and
    // "IIR" the JSON text of `value` is sent (jsonText; its TypeError before
    // anything is sent), under every other name `value` itself.
    Value write(const Value& name, const Value& value, const Kwargs& kwargs = {});
    Value read(const Args& args = {}, const Kwargs& kwargs = {});
    // A keyword option jt_settings that is neither absent nor none is sent
    // as a mapping in its own order: from a mapping, or from a list, tuple
    // or set of key-and-value pairs. Anything else raises TypeError, a pair
    // of another length ValueError, before anything is sent.
    Value run(const Args& args = {}, const Kwargs& kwargs = {});
    Value waveform(const Args& args = {}, const Kwargs& kwargs = {});
    Value adcread(const Args& args = {}, const Kwargs& kwargs = {});
    // Sends `name` (text), then each of `args` as its serialised byte string
    // (encodeValue; a remote object cannot be serialised: TypeError before
    // anything is sent), then the keyword options. Returns none for a reply
    // of none, else the reply (a byte string; another kind raises TypeError)
    // decoded as plain data (its ValueError when it is not).
    Value adcwrite(const Value& name, const Args& args = {}, const Kwargs& kwargs = {});
    Value adcrun(const Args& args = {}, const Kwargs& kwargs = {});
    Value dcread(const Args& args = {}, const Kwargs& kwargs = {});
    // `name` must be text.
    Value dcwrite(const Value& name, const Value& value, const Kwargs& kwargs = {});

    // The service's attributes, read anew at every access (normally remote
    // objects: asRemote() gives their handle).
    Value waveforms();
    Value arrays();

protected:
    std::shared_ptr<Connection> conn() const;

private:
    Value callRoot(const char* name, const Args& args, const Kwargs& kwargs);
    void reapThreads();

    mutable std::mutex mu_;  // guards conn_ and threads_
    std::shared_ptr<Connection> conn_;
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::vector<Worker> threads_;
};

class RemoteDriver : public Dravik {
public:
    using Dravik::Dravik;
    // "<Remote Device [host:port]>".
    std::string str() const override;
};

}  // namespace ferrask::drivers
