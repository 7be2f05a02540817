#pragma once
// Keyword options as they pass from driver to board to transport to packet
// builders: an ordered map from name to a small variant. "Present but none"
// (std::monostate) and "absent" are different states.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <ferrask/platform/errors.hpp>
#include <ferrask/platform/logger.hpp>

namespace ferrask {

using Bytes = std::vector<std::uint8_t>;

using OptionValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                                 std::shared_ptr<platform::Logger>>;

class Options {
public:
    Options() = default;
    Options(std::initializer_list<std::pair<std::string, OptionValue>> init);

    // Sets (or replaces, keeping its place) an entry.
    Options& set(const std::string& name, OptionValue value);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
    Options& set(const std::string& name, T value) {
        return set(name, OptionValue(static_cast<std::int64_t>(value)));
    }
    Options& set(const std::string& name, const char* value) { return set(name, std::string(value)); }
    bool erase(const std::string& name);

    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // Present and holding none.
    bool isNone(std::string_view name) const;
    // Absent or none.
    bool isAbsentOrNone(std::string_view name) const;
    const OptionValue* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, OptionValue>>& entries() const { return entries_; }

    // Typed getters. Absent or none gives `def`; a value of another kind
    // raises TypeError(type_error) (a generic message when empty). Integers
    // are accepted where a real number is asked for; a bool is not an integer.
    bool getBool(std::string_view name, bool def, const std::string& type_error = {}) const;
    std::int64_t getInt(std::string_view name, std::int64_t def, const std::string& type_error = {}) const;
    double getDouble(std::string_view name, double def, const std::string& type_error = {}) const;
    std::string getString(std::string_view name, std::string def, const std::string& type_error = {}) const;
    Bytes getBytes(std::string_view name, Bytes def, const std::string& type_error = {}) const;
    std::shared_ptr<platform::Logger> getLogger(std::string_view name = "logger") const;

    // The same, but nothing for absent or none.
    std::optional<std::int64_t> optInt(std::string_view name, const std::string& type_error = {}) const;
    std::optional<double> optDouble(std::string_view name, const std::string& type_error = {}) const;
    std::optional<std::string> optString(std::string_view name, const std::string& type_error = {}) const;

private:
    [[noreturn]] static void wrongKind(std::string_view name, const char* expected, const std::string& type_error);
    std::vector<std::pair<std::string, OptionValue>> entries_;
};

namespace platform {

// How optionLogger makes a logger when the options hand it none.
struct LoggerChoice {
    // Level of a new logger when the level option is absent or none.
    std::string_view level = "INFO";
    // The option that names the level; empty: no option is read.
    std::string_view level_option = "log_level";
    // The object owns the logger of its name (a board, a driver): it is
    // made by ownLogger(), not plainly by getLogger().
    bool own = false;
};

// The logger an object named `name` uses: the "logger" option when it holds
// one; otherwise one made as `choice` says. Raises TypeError for a "logger"
// option that holds no logger, and the errors of getLogger and ownLogger.
LoggerPtr optionLogger(const Options& options, const std::string& name, const LoggerChoice& choice = {});
// The "logger" option when it holds one, else the shared LOGGER(): for parts
// that log under their caller's name or the library's.
LoggerPtr optionLogger(const Options& options);

}  // namespace platform

}  // namespace ferrask
