/*
 * Turns each call on a board object into one request to the service's root object and shapes what
 * goes in or comes out. Public methods build their argument lists and go through callRoot(), which
 * takes the current connection from conn(); attribute reads and connect() use the connection
 * directly. The helpers at the top check argument kinds, read the connection settings, draw the
 * text bar for a delay query and bring settings into mapping form. One mutex covers the connection
 * pointer and the list of restart threads, and it is held only to copy, swap or edit these, not
 * while a call waits for the service.
 */
#include <ferrask/dravik.hpp>

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include <ferrask/platform/config.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

namespace {

[[noreturn]] void wrongKind(const char* argument, const char* expected, const Value& given) {
    throw TypeError(fmt::format("{} must be {}, not {}", argument, expected, typeName(given)));
}

// The result refers into `v`, so it is valid only while that value lives.
const std::string& textArgument(const char* argument, const Value& v) {
    if (!v.is<std::string>()) wrongKind(argument, "str", v);
    return v.as<std::string>();
}

ConnectOptions connectOptions() {
    const auto& s = platform::config().services;
    ConnectOptions o;
    // When the setting is absent, the default of ConnectOptions stays in force.
    if (s.dravik_timeout) o.timeout = *s.dravik_timeout;
    // An empty key would make a keyed handshake with nothing secret in it:
    // authentication in name only. Unset is the way to ask for none.
    if (s.dravik_authkey && s.dravik_authkey->empty())
        throw ValueError("services.dravik_authkey is empty: an empty key authenticates nothing (leave it unset for a "
                         "service without authentication)");
    o.key = s.dravik_authkey;
    return o;
}

// Longest "=" or "_" run of a progress text; longer ones come from replies
// that are no completion fraction.
constexpr double MAX_BAR = 1'000'000;

// Cuts towards zero, so 12.9 gives 12, and anything negative gives an empty bar. NaN, infinities
// and lengths above the limit have to be refused before the cast, because converting a double that
// does not fit the integer type is undefined.
std::size_t barLength(double n) {
    if (std::isnan(n)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(n)) throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(n);
    if (t > MAX_BAR) throw ValueError(fmt::format("idelay progress bar of {} characters", t));
    return t <= 0 ? 0 : static_cast<std::size_t>(t);
}

std::string progressText(const std::string& percent, std::size_t done, std::size_t left) {
    std::string out = percent + "% [";
    out.append(done, '=');
    out.push_back('>');
    out.append(left, '_');
    out.push_back(']');
    return out;
}

// Floats and integers take separate paths: the float path rounds the percentage and truncates the
// bars, the integer path computes them exactly. A reply of 0.125 gives 12.5, rounded to even as "
// 12%", with 6 "=" (from 6.25) and 43 "_" (from 43.75). The two bars are cut separately, so
// together they can be one short of 50.
std::string progress(const Value& reply) {
    if (reply.is<double>()) {
        const double f = reply.as<double>();
        const double pct = f * 100;
        if (std::isnan(pct)) throw ValueError("cannot convert float NaN to integer");
        // A finite reply can still reach this line, since the product with 100 may overflow.
        if (std::isinf(pct)) throw OverflowError("cannot convert float infinity to integer");
        const double r = std::nearbyint(pct);
        // The sign is taken before rounding: -0.001 gives -0.1 percent and prints as "-0", not "
        // 0".
        const std::string percent = fmt::format("{}{:.0f}", std::signbit(pct) ? '-' : ' ', std::fabs(r));
        return progressText(percent, barLength(f * 50), barLength((1 - f) * 50));
    }
    if (reply.is<std::int64_t>() || reply.is<bool>()) {
        const std::int64_t f = reply.is<bool>() ? std::int64_t{reply.as<bool>()} : reply.as<std::int64_t>();
        // |f| above a few thousand already gives bars past the limit, so the
        // products below stay far inside 64 bits once those are refused.
        const double approx = static_cast<double>(f) * 50;
        // Lets through f from -19999 to 20000. At either end the longer bar is exactly 1,000,000
        // characters, and the products below stay within 2,000,000 in size.
        if (approx > MAX_BAR || (1 - static_cast<double>(f)) * 50 > MAX_BAR)
            throw ValueError(fmt::format("idelay progress bar of {} characters", std::fabs(approx)));
        const std::int64_t pct = f * 100;
        const std::string percent = fmt::format("{}{}", pct < 0 ? '-' : ' ', pct < 0 ? -pct : pct);
        const std::int64_t done = f * 50, left = (1 - f) * 50;
        // Outside 0 to 1 one bar is negative and must become 0 before the unsigned cast: f = 2
        // gives 100 "=" and, from -50, no "_".
        return progressText(percent, done > 0 ? static_cast<std::size_t>(done) : 0,
                            left > 0 ? static_cast<std::size_t>(left) : 0);
    }
    throw TypeError("idelay reply of kind " + typeName(reply) + " gives no progress text");
}

bool isQueryText(const Value& v) { return v.is<std::string>() && v.as<std::string>() == "query"; }

// jt_settings as an ordered mapping.
Map orderedSettings(const Value& v) {
    // A mapping is copied as it is, with its entry order. The other accepted kinds are read
    // through a pointer to their elements, so nothing is copied until a pair has passed its
    // checks.
    if (v.is<Map>()) return v.as<Map>();
    const std::vector<Value>* items = nullptr;
    if (v.is<List>()) items = &v.as<List>();
    else if (v.is<Tuple>()) items = &v.as<Tuple>().items;
    else if (v.is<Set>()) items = &v.as<Set>().items;
    if (!items) throw TypeError("jt_settings must be a mapping or a sequence of key and value pairs, not " + typeName(v));
    Map m;
    m.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        const Value& e = (*items)[i];
        const std::vector<Value>* pair = nullptr;
        if (e.is<List>()) pair = &e.as<List>();
        else if (e.is<Tuple>()) pair = &e.as<Tuple>().items;
        if (!pair) throw TypeError(fmt::format("jt_settings element #{} is a {}, not a key and value pair", i, typeName(e)));
        if (pair->size() != 2)
            throw ValueError(fmt::format("jt_settings element #{} has length {}; 2 is required", i, pair->size()));
        // A later pair with an equal key replaces the value in place.
        bool replaced = false;
        // A linear search, as the mapping is a plain sequence of entries. The pairs (a, 1), (b,
        // 2), (a, 3) end as a = 3, b = 2: the first position with the last value.
        for (auto& entry : m) {
            if (entry.key == (*pair)[0]) {
                entry.value = (*pair)[1];
                replaced = true;
                break;
            }
        }
        if (!replaced) m.push_back({(*pair)[0], (*pair)[1]});
    }
    return m;
}

}  // namespace

// Both kinds are checked before any member is assigned. The connection is opened last, and if that
// throws, no object comes into being.
Dravik::Dravik(const Value& host_value, const Value& port_value) {
    const std::string& h = textArgument("host", host_value);
    if (!port_value.is<std::int64_t>()) wrongKind("port", "int", port_value);
    host = h;
    port = port_value.as<std::int64_t>();
    conn_ = Connection::open(host, port, connectOptions());
}

// The list is taken out under the lock and joined outside it, since a join can last as long as a
// restart call waits for its reply.
Dravik::~Dravik() {
    std::vector<Worker> threads;
    {
        std::lock_guard lk(mu_);
        threads.swap(threads_);
    }
    for (auto& w : threads) w.thread.join();
}

std::string Dravik::str() const { return fmt::format("<Morvel Device [{}:{}]>", host, port); }

std::string RemoteDriver::str() const { return fmt::format("<Remote Device [{}:{}]>", host, port); }

// Hands out a shared owner, not a reference: a call in progress keeps its connection alive even
// when connect() replaces the current one meanwhile.
std::shared_ptr<Connection> Dravik::conn() const {
    std::lock_guard lk(mu_);
    return conn_;
}

void Dravik::connect() {
    auto fresh = Connection::open(host, port, connectOptions());
    // Declared outside the locked block so that the last owner, if this is it, closes the
    // connection after mu_ is released.
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(conn_, std::move(fresh));
    }
    // `old` closes here unless a restart thread still uses it.
}

// Object number 0 addresses the service itself; other numbers belong to remote objects it has
// handed out.
Value Dravik::callRoot(const char* name, const Args& args, const Kwargs& kwargs) {
    return conn()->call(0, std::string(name), args, kwargs);
}

// Collects restart threads that have finished, so that repeated restarts do not pile them up. It
// runs only at the start of restart_service(); whatever remains after the last restart is joined
// by the destructor.
void Dravik::reapThreads() {
    std::vector<Worker> finished;
    {
        std::lock_guard lk(mu_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // These threads have set their flag as their last step, so joining them is short; it still
    // happens without the lock.
    for (auto& w : finished) w.thread.join();
}

void Dravik::restart_service() {
    reapThreads();
    auto c = conn();
    auto operation = asRemote(c->getattr(0, "restart_service"));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns the remote handle and the flag and captures no `this`, so it needs neither
    // mu_ nor the current value of conn_. It keeps using the connection on which the operation was
    // looked up, even after connect().
    std::thread t([operation = std::move(operation), done]() mutable {
        try {
            (*operation)();
        } catch (...) {
            // The caller does not wait for this call; its failure goes nowhere.
        }
        // Dropping the handle may send a release message and block on the socket. It comes before
        // the flag is set so that reapThreads() does not join a thread that still has this to do.
        operation.reset();
        done->store(true);
    });
    std::lock_guard lk(mu_);
    threads_.push_back({std::move(done), std::move(t)});
}

// Both calls wait for an answer before dropping it, so a service that goes down without replying
// shows up as a ConnectionError here.
void Dravik::poweroff() { callRoot("poweroff", {}, {}); }
void Dravik::reboot() { callRoot("reboot", {}, {}); }

Value Dravik::readback(const Args& args, const Kwargs& kwargs) { return callRoot("readback", args, kwargs); }

Value Dravik::idelay(const Args& args, const Kwargs& kwargs) {
    Value reply = callRoot("idelay", args, kwargs);
    bool query = false;
    for (const auto& [k, v] : kwargs)
        if (k == "name" && isQueryText(v)) query = true;
    for (const auto& a : args)
        if (isQueryText(a)) query = true;
    if (!query || reply.is<Map>()) return reply;
    return progress(reply);
}

Value Dravik::write(const Value& name, const Value& value, const Kwargs& kwargs) {
    const std::string& n = textArgument("name", name);
    // The arguments are built before callRoot() is entered, so a failure of jsonText() leaves the
    // service untouched.
    if (n == "IIR_FILTER_COE" || n == "IIR") return callRoot("write", {name, jsonText(value)}, kwargs);
    return callRoot("write", {name, value}, kwargs);
}

Value Dravik::read(const Args& args, const Kwargs& kwargs) { return callRoot("read", args, kwargs); }

Value Dravik::run(const Args& args, const Kwargs& kwargs) {
    for (std::size_t i = 0; i < kwargs.size(); ++i) {
        if (kwargs[i].first != "jt_settings" || kwargs[i].second.isNone()) continue;
        // Works on a copy because the caller's options are const; the option keeps its position
        // among the others. Only the first jt_settings that is not none is converted, since the
        // loop returns right after it.
        Kwargs sent = kwargs;
        sent[i].second = orderedSettings(kwargs[i].second);
        return callRoot("run", args, sent);
    }
    return callRoot("run", args, kwargs);
}

Value Dravik::waveform(const Args& args, const Kwargs& kwargs) { return callRoot("waveform", args, kwargs); }
Value Dravik::adcread(const Args& args, const Kwargs& kwargs) { return callRoot("adcread", args, kwargs); }

Value Dravik::adcwrite(const Value& name, const Args& args, const Kwargs& kwargs) {
    textArgument("name", name);
    Args sent;
    sent.reserve(args.size() + 1);
    sent.push_back(name);
    // Each argument becomes a byte string of its own. All are encoded before the call, so one that
    // cannot be encoded stops the whole write.
    for (const auto& a : args) sent.emplace_back(encodeValue(a, false));
    Value reply = callRoot("adcwrite", sent, kwargs);
    if (reply.isNone()) return reply;
    if (!reply.is<Bytes>()) throw TypeError("adcwrite reply must be bytes, not " + typeName(reply));
    return decodeValue(reply.as<Bytes>());
}

Value Dravik::adcrun(const Args& args, const Kwargs& kwargs) { return callRoot("adcrun", args, kwargs); }
Value Dravik::dcread(const Args& args, const Kwargs& kwargs) { return callRoot("dcread", args, kwargs); }

Value Dravik::dcwrite(const Value& name, const Value& value, const Kwargs& kwargs) {
    textArgument("name", name);
    return callRoot("dcwrite", {name, value}, kwargs);
}

Value Dravik::waveforms() { return conn()->getattr(0, "waveforms"); }
Value Dravik::arrays() { return conn()->getattr(0, "arrays"); }

}  // namespace ferrask::drivers
