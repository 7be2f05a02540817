#pragma once
// Waveform objects and the tree of waveform kinds.
//
// A waveform (`Waver`) is a named object that turns a repeat count `cycle`
// (integer or fractional number of plays) into signed 16-bit samples, in
// three forms that always agree for one cycle: getArray() holds getTicks()
// samples and getContent() twice as many bytes (little-endian). The SRAM
// builder places fragments by the count and concatenates the bytes, so a
// kind that breaks this agreement shifts every later fragment.
//
// Kinds form a tree rooted at `Waver` (WaverKind::root()). Each kind knows
// its parent, its children in order of definition and how to rebuild a
// waveform from a fragment description (the JSON object an SRAM
// configuration file stores for it). The built-in kinds are defined in the
// order Culmore, FunctionWaver, FileWaver; a user kind is added with
// WaverKind::define() and its C++ class passes that kind to the protected
// constructor of its base.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <ferrask/platform/options.hpp>

namespace ferrask::wave {

class Waver;
class WaverKind;

using Json = nlohmann::ordered_json;

namespace detail {
// The registry's writer and the lookup's walk, which run under its lock.
const WaverKind& addWaverKind(std::string name, const WaverKind* parent,
                              std::function<std::shared_ptr<Waver>(const nlohmann::ordered_json&)> factory);
const WaverKind* searchWaverKinds(const WaverKind& kind, std::string_view text);
}  // namespace detail

class WaverKind {
public:
    // Rebuilds a waveform of this kind from its fragment description
    // (keys "name", then the kind's own keys). Missing keys raise KeyError
    // naming the key; values of the wrong type raise ValueError
    // "sram配置文件损坏".
    using Factory = std::function<std::shared_ptr<Waver>(const Json& description)>;

    // The kind of `Waver` itself. Every other kind descends from it.
    static const WaverKind& root();

    // Adds a kind below `parent`, after the parent's existing children. The
    // built-in kinds are always defined before any user kind. The kind lives
    // for the rest of the program. Thread-safe.
    static const WaverKind& define(std::string name, const WaverKind& parent, Factory factory);

    const std::string& name() const noexcept { return name_; }
    const WaverKind* parent() const noexcept { return parent_; }
    // Direct subclasses in order of definition (a snapshot).
    std::vector<const WaverKind*> children() const;
    // True for this kind itself and for every kind below `base`.
    bool derivesFrom(const WaverKind& base) const noexcept;

    // Depth-first, pre-order search of the kinds below this one (this kind
    // itself is never tested): the first kind whose name contains `text` as
    // a contiguous, case-sensitive piece. Nothing when none does; the empty
    // text gives the first direct subclass.
    const WaverKind* getWaverClassbyName(std::string_view text) const;

    // A new waveform of this kind from its description. NotImplementedError
    // "无法解析的实例类型, " + name for a kind defined without a factory.
    std::shared_ptr<Waver> fromDescription(const Json& description) const;

    WaverKind(std::string name, const WaverKind* parent, Factory factory);
    WaverKind(const WaverKind&) = delete;
    WaverKind& operator=(const WaverKind&) = delete;

private:
    friend const WaverKind& detail::addWaverKind(std::string, const WaverKind*, Factory);
    friend const WaverKind* detail::searchWaverKinds(const WaverKind&, std::string_view);

    std::string name_;
    const WaverKind* parent_;
    Factory factory_;
    std::vector<const WaverKind*> children_;  // guarded by the registry lock
};

class Waver {
public:
    virtual ~Waver() = default;

    // The name of the object's own, most derived kind ("Culmore", …).
    const std::string& cls() const noexcept { return cls_; }
    // The caller's alias; unique within one SRAM image by convention.
    const std::string& name() const noexcept { return name_; }
    const WaverKind& kind() const noexcept { return *kind_; }

    // Samples for `cycle` plays as bytes: two per sample, little-endian two's
    // complement, in play order. ValueError for a negative or non-finite
    // cycle.
    virtual Bytes getContent(double cycle = 1) const = 0;
    // The same samples as 16-bit integers.
    virtual std::vector<std::int16_t> getArray(double cycle = 1) const = 0;
    // Number of samples for `cycle` plays.
    virtual std::int64_t getTicks(double cycle) const = 0;

    // Appends getContent(cycle) to `out`. Kinds override it to write straight
    // into a large image without a temporary per fragment.
    virtual void appendContent(double cycle, Bytes& out) const;
    // Writes getContent(cycle) over `out` when `out` holds exactly as many
    // bytes, and says so; otherwise, and for kinds that cannot, writes
    // nothing and returns false (the caller then appends). Lets an image
    // built on several threads fill its fragments in place.
    virtual bool writeContent(double cycle, std::span<std::uint8_t> out) const;

    // The stored normalised samples of one play, from which the SRAM builder
    // makes the blank after a waveform (its length and its last value);
    // nothing for a kind that keeps no such array.
    virtual std::shared_ptr<const std::vector<double>> storedWave() const { return nullptr; }
    // Non-zero: samples are shifted right by two bits (RFSoC boards).
    virtual int rfsoc_flag() const noexcept { return 0; }

    // Adds this waveform's own keys to its fragment description (behind the
    // keys every fragment writes): what its kind's factory reads back. Each
    // kind that can be stored says it itself; the base raises
    // NotImplementedError "无法解析的实例类型," + cls().
    virtual void describe(Json& description) const;
    // Raises ValueError when the waveform cannot be stored in an SRAM
    // configuration file; the base accepts every waveform.
    virtual void checkStorable() const {}

    // The kind of `Waver` itself, the root of the tree; every kind class has
    // its own classKind(). Lookups such as
    // Waver::getWaverClassbyName("Culmore") search below it.
    static const WaverKind& classKind() { return WaverKind::root(); }
    static const WaverKind* getWaverClassbyName(std::string_view text) {
        return WaverKind::root().getWaverClassbyName(text);
    }

protected:
    // `kind` is the object's most derived kind; cls() is its name.
    Waver(const WaverKind& kind, std::string name);
    Waver(const Waver&) = default;
    Waver& operator=(const Waver&) = default;

private:
    const WaverKind* kind_;
    std::string cls_;
    std::string name_;
};

using WaverPtr = std::shared_ptr<Waver>;

// Checks a repeat count: finite and not negative, else ValueError.
void checkCycle(double cycle);

// trunc(cycle × len): the sample count of `cycle` plays of `len` samples.
// ValueError for a bad cycle, OverflowError when the count does not fit
// in memory-addressable sizes.
std::int64_t ticksFor(double cycle, std::size_t len);

}  // namespace ferrask::wave
