#pragma once
// Named loggers with numeric levels (debug 10, info 20, warning 30, error 40,
// critical 50, notset 0), written through spdlog sinks. getLogger() hands out
// one logger per name, the way board code expects: the first call for a name
// makes and equips it and says so with the created flag.
//
// Every sink of a logger writes lines in the logger's pattern, sinks added
// later included. Sinks may be added and removed while other threads log.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Declared only, as spdlog declares them: a header that logs through a
// Logger need not bring in the logging library. Code that makes sinks or
// reads what they wrote includes <ferrask/platform/logging.hpp>.
namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
using sink_ptr = std::shared_ptr<sinks::sink>;
}  // namespace spdlog

namespace ferrask::platform {

// Level numbers. Lower-case names inside a namespace: upper-case DEBUG or
// ERROR are macro names in many builds and system headers.
namespace levels {
inline constexpr int notset = 0;
inline constexpr int debug = 10;
inline constexpr int info = 20;
inline constexpr int warning = 30;
inline constexpr int error = 40;
inline constexpr int critical = 50;
}  // namespace levels

// The line pattern (spdlog syntax) every logger starts with.
inline constexpr const char* kDefaultLogPattern = "%Y-%m-%d %H:%M:%S.%e [%n] %l: %v";

// Level number for a level name, any case; WARN and FATAL are aliases.
// Nothing for a name that is no level.
std::optional<int> levelFromName(std::string_view name);
// Upper-case name of a level number ("Level N" for others).
std::string levelName(int level);

class Logger {
public:
    Logger(std::string name, int level);

    const std::string& name() const noexcept { return name_; }
    int level() const noexcept { return level_.load(std::memory_order_relaxed); }
    void setLevel(int level) noexcept { level_.store(level, std::memory_order_relaxed); }
    // NOTSET lets everything through.
    bool isEnabledFor(int level) const noexcept;

    void log(int level, std::string_view text);
    void debug(std::string_view text) { log(levels::debug, text); }
    void info(std::string_view text) { log(levels::info, text); }
    void warning(std::string_view text) { log(levels::warning, text); }
    void error(std::string_view text) { log(levels::error, text); }
    void critical(std::string_view text) { log(levels::critical, text); }

    // Attaches a sink and sets the logger's pattern on it. Attaching a sink
    // twice writes each line to it twice.
    void addHandler(spdlog::sink_ptr sink);
    // Detaches every attachment of `sink`; an unknown sink is ignored.
    void removeHandler(const spdlog::sink_ptr& sink);
    // The attached output handlers; a logger with none is not equipped.
    std::vector<spdlog::sink_ptr> handlers() const;

    // The line pattern (spdlog syntax) of every sink, present and future.
    void setPattern(const std::string& pattern);
    std::string pattern() const;

private:
    std::string name_;
    std::shared_ptr<spdlog::logger> out_;
    // Shared by loggers writing a line, exclusive while the sink list or the
    // pattern changes.
    mutable std::shared_mutex mu_;
    std::string pattern_;
    std::atomic<int> level_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The logger named `name`. A new one gets level `log_level` and a standard
// error handler, and the flag is true; an existing one is returned unchanged
// with the flag false. An unknown level name raises ValueError
// "Invalid Log Level: " + name.
std::pair<bool, LoggerPtr> getLogger(const std::string& name, std::string_view log_level = "INFO");

// The logger of an object that owns the logger of its name (a board, a
// driver): getLogger(name, log_level). An existing logger is taken as it is,
// with the warning "Logger for <name> already exists", when it has handlers;
// without handlers ValueError "Problem creating logger for <name>" is
// raised, since what it logs would go nowhere.
LoggerPtr ownLogger(const std::string& name, std::string_view log_level);

// The shared library-wide logger (name "Ferrask", level INFO).
LoggerPtr LOGGER();

}  // namespace ferrask::platform
