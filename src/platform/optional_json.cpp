/*
 * Implements the holder on a unique_ptr that is null when no document is held. Copies duplicate
 * the document, while moves of the holder hand over the pointer and leave the source empty. The
 * members are defined here, defaulted ones included, because creating or destroying the document
 * needs its complete type, which the header only forward-declares.
 */
#include <ferrask/platform/optional_json.hpp>

#include <utility>

#include <nlohmann/json.hpp>

namespace ferrask::platform {

OptionalJson::OptionalJson() noexcept = default;
OptionalJson::OptionalJson(std::nullopt_t) noexcept {}
OptionalJson::OptionalJson(const value_type& value) : value_(std::make_unique<value_type>(value)) {}
OptionalJson::OptionalJson(value_type&& value) : value_(std::make_unique<value_type>(std::move(value))) {}
OptionalJson::OptionalJson(const std::optional<value_type>& value) {
    if (value) value_ = std::make_unique<value_type>(*value);
}
OptionalJson::OptionalJson(std::optional<value_type>&& value) {
    // Moves the document out, but the caller's optional stays engaged, holding a moved-from value.
    if (value) value_ = std::make_unique<value_type>(std::move(*value));
}
OptionalJson::OptionalJson(const OptionalJson& other) {
    if (other.value_) value_ = std::make_unique<value_type>(*other.value_);
}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson::~OptionalJson() = default;

OptionalJson& OptionalJson::operator=(const OptionalJson& other) {
    // The new copy is complete before the old document is released, so a failed copy leaves this
    // holder unchanged.
    if (this != &other) value_ = other.value_ ? std::make_unique<value_type>(*other.value_) : nullptr;
    return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
}
OptionalJson& OptionalJson::operator=(const value_type& value) {
    // Built first, so a document assigned from itself is copied before the
    // old one goes.
    auto copy = std::make_unique<value_type>(value);
    value_ = std::move(copy);
    return *this;
}
OptionalJson& OptionalJson::operator=(value_type&& value) {
    // An existing document is assigned in place, which saves an allocation and keeps pointers to
    // it valid.
    if (value_) {
        *value_ = std::move(value);
    } else {
        value_ = std::make_unique<value_type>(std::move(value));
    }
    return *this;
}

void OptionalJson::reset() noexcept { value_.reset(); }

OptionalJson::value_type& OptionalJson::value() & {
    if (!value_) throw std::bad_optional_access();
    return *value_;
}
const OptionalJson::value_type& OptionalJson::value() const& {
    if (!value_) throw std::bad_optional_access();
    return *value_;
}

OptionalJson::operator std::optional<value_type>() const {
    if (!value_) return std::nullopt;
    return *value_;
}

// An empty holder differs from one that holds a JSON null: the first has no document, the second
// has one.
bool operator==(const OptionalJson& a, const OptionalJson& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
}
bool operator==(const OptionalJson& a, const OptionalJson::value_type& b) { return a.value_ && *a.value_ == b; }

}  // namespace ferrask::platform
