/*
 * Maps level names and numbers to each other and to spdlog's levels, runs the named loggers and
 * keeps logged lines in memory. A line passes the logger's own level check first, then goes under
 * a shared lock to an spdlog logger that filters nothing, and from there to the sinks. Changes to
 * the sink list or pattern take the same lock exclusively. Loggers live in one process-wide
 * registry with its own mutex, so a name leads to the same object wherever it is asked for.
 */
#include <ferrask/platform/logging.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include <spdlog/sinks/stdout_color_sinks.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

// Upper-cases a copy and looks it up, so "warn" becomes "WARN" and gives 30. The lambda takes
// unsigned char because toupper is undefined for negative char values.
std::optional<int> levelFromName(std::string_view name) {
    std::string up(name);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    static const std::map<std::string, int, std::less<>> table = {
        {"CRITICAL", levels::critical}, {"FATAL", levels::critical}, {"ERROR", levels::error},
        {"WARNING", levels::warning},   {"WARN", levels::warning},    {"INFO", levels::info},
        {"DEBUG", levels::debug},       {"NOTSET", levels::notset},
    };
    auto it = table.find(up);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::string levelName(int level) {
    switch (level) {
        case levels::critical: return "CRITICAL";
        case levels::error: return "ERROR";
        case levels::warning: return "WARNING";
        case levels::info: return "INFO";
        case levels::debug: return "DEBUG";
        case levels::notset: return "NOTSET";
        default: return "Level " + std::to_string(level);
    }
}

namespace {
// Rounds down to the nearest named level, so 35 is written as a warning; whatever lies below info,
// 5 or 0 included, goes out as debug.
spdlog::level::level_enum toSpd(int level) {
    if (level >= levels::critical) return spdlog::level::critical;
    if (level >= levels::error) return spdlog::level::err;
    if (level >= levels::warning) return spdlog::level::warn;
    if (level >= levels::info) return spdlog::level::info;
    return spdlog::level::debug;
}
}  // namespace

// out_ is built from the member name_, since the parameter has been moved from by then; this
// relies on name_ being declared before out_.
Logger::Logger(std::string name, int level)
    : name_(std::move(name)),
      out_(std::make_shared<spdlog::logger>(name_)),
      pattern_(kDefaultLogPattern),
      level_(level) {
    // Filtering is ours; spdlog passes everything it is given.
    out_->set_level(spdlog::level::trace);
}

bool Logger::isEnabledFor(int level) const noexcept { return level >= this->level(); }

void Logger::log(int level, std::string_view text) {
    if (!isEnabledFor(level)) return;
    std::shared_lock lock(mu_);
    // The text is passed as an argument, not as the format, so braces in a message are written as
    // they stand.
    out_->log(toSpd(level), "{}", text);
    // Warnings and worse are flushed at once, so they are not left in a buffer if the program dies
    // soon after.
    if (level >= levels::warning) out_->flush();
}

void Logger::addHandler(spdlog::sink_ptr sink) {
    std::unique_lock lock(mu_);
    // Set before the sink joins the list and under the exclusive lock, so no line of this logger
    // reaches it in another pattern. The sink must not be null.
    sink->set_pattern(pattern_);
    out_->sinks().push_back(std::move(sink));
}

void Logger::removeHandler(const spdlog::sink_ptr& sink) {
    std::unique_lock lock(mu_);
    auto& sinks = out_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// Returns a copy of the list, which the caller can walk without the lock while others attach or
// detach sinks.
std::vector<spdlog::sink_ptr> Logger::handlers() const {
    std::shared_lock lock(mu_);
    return out_->sinks();
}

void Logger::setPattern(const std::string& pattern) {
    std::unique_lock lock(mu_);
    // Sinks and pattern_ change under one lock; otherwise a sink added in between could keep the
    // old pattern.
    for (auto& sink : out_->sinks()) sink->set_pattern(pattern);
    pattern_ = pattern;
}

std::string Logger::pattern() const {
    std::shared_lock lock(mu_);
    return pattern_;
}

namespace {
// mu guards the map. The map shares ownership, so a logger outlives the callers that asked for it.
struct Registry {
    std::mutex mu;
    std::map<std::string, LoggerPtr> loggers;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

std::pair<bool, LoggerPtr> getLogger(const std::string& name, std::string_view log_level) {
    // Checked before the lookup, so a bad level name raises even when the logger exists and its
    // level would not be used.
    auto level = levelFromName(log_level);
    if (!level) throw ValueError("Invalid Log Level: " + std::string(log_level));
    auto& reg = registry();
    // Held from lookup to insertion, so two threads asking for a new name cannot both create it.
    std::lock_guard lock(reg.mu);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return {false, it->second};
    auto logger = std::make_shared<Logger>(name, *level);
    logger->addHandler(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    reg.loggers.emplace(name, logger);
    return {true, logger};
}

LoggerPtr ownLogger(const std::string& name, std::string_view log_level) {
    auto [created, logger] = getLogger(name, log_level);
    if (!created) {
        if (logger->handlers().empty()) throw ValueError("Problem creating logger for " + name);
        logger->warning("Logger for " + name + " already exists");
    }
    return logger;
}

LoggerPtr LOGGER() {
    // Looked up once and then kept. If the name was registered earlier with another level, that
    // logger is returned with its level unchanged.
    static LoggerPtr shared = getLogger("Ferrask", "INFO").second;
    return shared;
}

std::vector<std::string> CaptureSink::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Takes no lock itself: count() locks mutex_, which is not recursive.
bool CaptureSink::contains(std::string_view text) { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one. The level prefix is
// searched too, and an empty text matches every line.
std::size_t CaptureSink::count(std::string_view text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// base_sink calls this with mutex_ already held, so it must not lock again. The payload is only a
// view of the message and is copied into the stored line; the sink's pattern plays no part.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string level;
    switch (msg.level) {
        case spdlog::level::critical: level = "CRITICAL"; break;
        case spdlog::level::err: level = "ERROR"; break;
        case spdlog::level::warn: level = "WARNING"; break;
        case spdlog::level::info: level = "INFO"; break;
        default: level = "DEBUG"; break;
    }
    lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
}

}  // namespace ferrask::platform
