#pragma once
// Named loggers with numeric levels (DEBUG 10, INFO 20, WARNING 30, ERROR 40,
// CRITICAL 50, NOTSET 0), written through spdlog sinks. getLogger() hands out
// one logger per name, the way board code expects: the first call for a name
// makes and equips it and says so with the created flag.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace ferrask::platform {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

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
    void debug(std::string_view text) { log(DEBUG, text); }
    void info(std::string_view text) { log(INFO, text); }
    void warning(std::string_view text) { log(WARNING, text); }
    void error(std::string_view text) { log(ERROR, text); }
    void critical(std::string_view text) { log(CRITICAL, text); }

    void addHandler(spdlog::sink_ptr sink);
    void removeHandler(const spdlog::sink_ptr& sink);
    // The attached output handlers; a logger with none is not equipped.
    std::vector<spdlog::sink_ptr> handlers() const;

private:
    std::string name_;
    std::shared_ptr<spdlog::logger> out_;
    mutable std::mutex mu_;  // guards the sink list
    std::atomic<int> level_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The logger named `name`. A new one gets level `log_level` and a standard
// error handler, and the flag is true; an existing one is returned unchanged
// with the flag false. An unknown level name raises ValueError
// "Invalid Log Level: " + name.
std::pair<bool, LoggerPtr> getLogger(const std::string& name, std::string_view log_level = "INFO");

// The shared library-wide logger (name "Ferrask", level INFO).
LoggerPtr LOGGER();

// A handler that keeps every line, for tests and tools that read what was
// logged. Each line is "LEVEL message" (LEVEL as levelName gives it).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines();
    // True when some line contains `text`.
    bool contains(std::string_view text);
    std::size_t count(std::string_view text);
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

}  // namespace ferrask::platform
