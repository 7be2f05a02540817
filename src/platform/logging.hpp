#pragma once
// The loggers of <ferrask/platform/logger.hpp> with the logging library
// itself, for code that makes or attaches sinks, and a sink that keeps what
// was logged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <ferrask/platform/logger.hpp>

namespace ferrask::platform {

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
