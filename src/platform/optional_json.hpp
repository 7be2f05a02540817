#pragma once
// An optional ordered JSON document behind a pointer: what std::optional
// offers for one (test, dereference, compare with none, reset), but the
// document's type need only be declared where this one is held. A public
// header can then take or return JSON without making every program that
// includes it parse the JSON library; a program that reads the document
// includes <nlohmann/json.hpp> itself.

#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace ferrask::platform {

class OptionalJson {
public:
    using value_type = nlohmann::ordered_json;

    OptionalJson() noexcept;
    OptionalJson(std::nullopt_t) noexcept;
    OptionalJson(const value_type& value);
    OptionalJson(value_type&& value);
    OptionalJson(const std::optional<value_type>& value);
    OptionalJson(std::optional<value_type>&& value);
    OptionalJson(const OptionalJson& other);
    OptionalJson(OptionalJson&& other) noexcept;
    ~OptionalJson();

    OptionalJson& operator=(const OptionalJson& other);
    OptionalJson& operator=(OptionalJson&& other) noexcept;
    OptionalJson& operator=(std::nullopt_t) noexcept;
    OptionalJson& operator=(const value_type& value);
    OptionalJson& operator=(value_type&& value);

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    void reset() noexcept;

    // Unchecked, as std::optional's: only for a held document.
    value_type& operator*() & noexcept { return *value_; }
    const value_type& operator*() const& noexcept { return *value_; }
    value_type* operator->() noexcept { return value_.get(); }
    const value_type* operator->() const noexcept { return value_.get(); }
    // std::bad_optional_access when nothing is held.
    value_type& value() &;
    const value_type& value() const&;

    // A copy as a standard optional, for callers that keep one.
    operator std::optional<value_type>() const;

    friend bool operator==(const OptionalJson& a, std::nullopt_t) noexcept { return !a.has_value(); }
    // Equal when both hold nothing or both hold equal documents.
    friend bool operator==(const OptionalJson& a, const OptionalJson& b);
    friend bool operator==(const OptionalJson& a, const value_type& b);

private:
    std::unique_ptr<value_type> value_;
};

}  // namespace ferrask::platform
