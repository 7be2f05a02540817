/*
 * Stores keyword options in a vector searched from the front, which keeps their order and suits
 * short lists. The typed getters share one path: find the entry, treat absent and none alike, take
 * the matching variant alternative, and otherwise raise through wrongKind(). The optionLogger()
 * functions build on these getters to pick the logger an object writes to.
 */
#include <ferrask/platform/options.hpp>

#include <fmt/format.h>

namespace ferrask {

Options::Options(std::initializer_list<std::pair<std::string, OptionValue>> init) {
    // Goes through set(), so a name listed twice keeps its first place and takes its last value.
    for (const auto& [k, v] : init) set(k, v);
}

Options& Options::set(const std::string& name, OptionValue value) {
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return *this;
        }
    }
    entries_.emplace_back(name, std::move(value));
    return *this;
}

bool Options::erase(const std::string& name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == name) {
            // Erasing invalidates the iterator, so the loop must end here; set() keeps names
            // unique, so there is no second match to look for.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// The pointer leads into entries_ and is good only until an entry is added or erased.
const OptionValue* Options::find(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

bool Options::isNone(std::string_view name) const {
    const auto* v = find(name);
    return v && std::holds_alternative<std::monostate>(*v);
}

bool Options::isAbsentOrNone(std::string_view name) const {
    const auto* v = find(name);
    return !v || std::holds_alternative<std::monostate>(*v);
}

// Never returns, which is why the getters can end with this call and no return statement.
void Options::wrongKind(std::string_view name, const char* expected, const std::string& type_error) {
    if (!type_error.empty()) throw TypeError(type_error);
    throw TypeError(fmt::format("option {} must be {}", name, expected));
}

bool Options::getBool(std::string_view name, bool def, const std::string& type_error) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return def;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    wrongKind(name, "a truth value", type_error);
}

std::optional<std::int64_t> Options::optInt(std::string_view name, const std::string& type_error) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    // get_if matches the stored alternative exactly, so a stored true is refused here and not read
    // as 1.
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    wrongKind(name, "an integer", type_error);
}

std::int64_t Options::getInt(std::string_view name, std::int64_t def, const std::string& type_error) const {
    return optInt(name, type_error).value_or(def);
}

std::optional<double> Options::optDouble(std::string_view name, const std::string& type_error) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    // A stored 3 gives 3.0; integers beyond 2^53 in magnitude may be rounded.
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    wrongKind(name, "a number", type_error);
}

double Options::getDouble(std::string_view name, double def, const std::string& type_error) const {
    return optDouble(name, type_error).value_or(def);
}

std::optional<std::string> Options::optString(std::string_view name, const std::string& type_error) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    wrongKind(name, "a text", type_error);
}

std::string Options::getString(std::string_view name, std::string def, const std::string& type_error) const {
    auto s = optString(name, type_error);
    return s ? *s : std::move(def);
}

Bytes Options::getBytes(std::string_view name, Bytes def, const std::string& type_error) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return def;
    if (const auto* b = std::get_if<Bytes>(v)) return *b;
    wrongKind(name, "a byte string", type_error);
}

std::shared_ptr<platform::Logger> Options::getLogger(std::string_view name) const {
    const auto* v = find(name);
    if (!v || std::holds_alternative<std::monostate>(*v)) return nullptr;
    // The entry may itself hold a null pointer, which callers then see just like an absent logger.
    if (const auto* l = std::get_if<std::shared_ptr<platform::Logger>>(v)) return *l;
    wrongKind(name, "a logger", {});
}

namespace platform {

LoggerPtr optionLogger(const Options& options, const std::string& name, const LoggerChoice& choice) {
    // A given logger wins outright: neither the name nor the level option is looked at.
    if (auto given = options.getLogger("logger")) return given;
    // With the default choice and a "log_level" option of "DEBUG", level becomes "DEBUG"; without
    // that option it is "INFO".
    const std::string level = choice.level_option.empty()
                                  ? std::string(choice.level)
                                  : options.getString(choice.level_option, std::string(choice.level));
    // Either way a logger already registered under this name keeps its own level. ownLogger() also
    // warns about it, or raises if it has no handlers, while the plain call drops the created
    // flag.
    return choice.own ? ownLogger(name, level) : getLogger(name, level).second;
}

LoggerPtr optionLogger(const Options& options) {
    if (auto given = options.getLogger("logger")) return given;
    return LOGGER();
}

}  // namespace platform

}  // namespace ferrask
