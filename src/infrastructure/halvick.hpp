#pragma once
// Halvick: the base of the transports that reach a board by its MAC address
// through a local network interface (stirra, plaskor, Lorbin, Pivrane).
//
// It fixes what such a transport is built from and the attributes that the
// board object and the forwarding switch read and set:
//
//   dst           the board's MAC (as given; 6 bytes from Corvath)
//   ospel         the local interface name
//   src           that interface's MAC, looked up at construction
//   transparency  forwarding flag (from Transport), false after construction
//   timeout       the option "timeout" when present, none included; else 3.
//                 A none time-out means receives without a time limit.
//   logger        the option "logger" unless absent or none; else the
//                 logger getLogger(class_name, option "log_level" or "INFO")
//
// The transfer operations (send, recv_by_type, recv_batch_by_type) are pure
// virtual: the base moves no bytes, and a transport that forgot one must not
// compile into something that silently sends and receives nothing.
//
// A derived transport calls the protected constructor with its own class
// name (the logger's name), e.g. Halvick(dst, ospel, options, "stirra"), and
// then acquires its sockets or handles. It may override contextExit() to
// release them when the caller's scope over the transport ends (it must
// still return true) and close() when closing does more than contextExit().

#include <optional>
#include <string>

#include <ferrask/infrastructure/ospel.hpp>
#include <ferrask/infrastructure/transport.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

class Halvick : public Transport {
public:
    // Context entry: the transport itself. Nothing is acquired.
    Halvick& contextEnter() { return *this; }
    // Context exit: releases nothing in the base, returns true.
    bool contextExit() override { return true; }
    // open() enters the context, close() leaves it, both through the object,
    // so they reach a derived transport's own entry and exit.
    void open() { contextEnter(); }
    void close() override { contextExit(); }

    Bytes dst;
    std::string ospel;
    Bytes src;
    std::optional<double> timeout;
    platform::LoggerPtr logger;

protected:
    // Fails with ValueError "网络设备状态异常" when `ospel` has no MAC address
    // (no such interface, or none on it), before any logger is made. A
    // "timeout" option of another kind than a number raises TypeError, an
    // unknown "log_level" ValueError.
    Halvick(Bytes dst, std::string ospel, const Options& options, const std::string& class_name,
            const OspelSystem& sys = OspelSystem::host());
};

}  // namespace ferrask::infrastructure
