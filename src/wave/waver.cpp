#include <ferrask/wave/waver.hpp>

#include <cmath>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/culmore.hpp>
#include <ferrask/wave/filewaver.hpp>
#include <ferrask/wave/functionwaver.hpp>

namespace ferrask::wave {

namespace {

// Every kind ever defined, at stable addresses, never destroyed (kinds are
// referenced from waveforms that may outlive static destruction order).
struct Registry {
    std::mutex mu;
    std::deque<WaverKind> kinds;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

namespace detail {

const WaverKind& addWaverKind(std::string name, const WaverKind* parent, WaverKind::Factory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    WaverKind& k = r.kinds.emplace_back(std::move(name), parent, std::move(factory));
    // Kinds are only ever reached through const references; the registry
    // owns them and is the one place that links them.
    if (parent) const_cast<WaverKind*>(parent)->children_.push_back(&k);
    return k;
}

const WaverKind* searchWaverKinds(const WaverKind& kind, std::string_view text) {
    for (const WaverKind* child : kind.children_) {
        if (child->name().find(text) != std::string::npos) return child;
        if (const WaverKind* found = searchWaverKinds(*child, text)) return found;
    }
    return nullptr;
}

}  // namespace detail

namespace {

using detail::addWaverKind;

// The root and the built-in kinds, made together in one fixed order so the
// lookup never depends on which kind a program touched first.
struct Builtins {
    const WaverKind* root;
    const WaverKind* culmore;
    const WaverKind* function;
    const WaverKind* file;
};

const Builtins& builtins() {
    static const Builtins b = [] {
        Builtins x{};
        x.root = &addWaverKind("Waver", nullptr, nullptr);
        x.culmore = &addWaverKind("Culmore", x.root, &Culmore::fromDescription);
        x.function = &addWaverKind("FunctionWaver", x.root, &FunctionWaver::fromDescription);
        x.file = &addWaverKind("FileWaver", x.root, &FileWaver::fromDescription);
        return x;
    }();
    return b;
}

}  // namespace

WaverKind::WaverKind(std::string name, const WaverKind* parent, Factory factory)
    : name_(std::move(name)), parent_(parent), factory_(std::move(factory)) {}

const WaverKind& WaverKind::root() { return *builtins().root; }

const WaverKind& WaverKind::define(std::string name, const WaverKind& parent, Factory factory) {
    builtins();
    return addWaverKind(std::move(name), &parent, std::move(factory));
}

std::vector<const WaverKind*> WaverKind::children() const {
    std::lock_guard lock(registry().mu);
    return children_;
}

bool WaverKind::derivesFrom(const WaverKind& base) const noexcept {
    for (const WaverKind* k = this; k; k = k->parent_)
        if (k == &base) return true;
    return false;
}

const WaverKind* WaverKind::getWaverClassbyName(std::string_view text) const {
    builtins();
    std::lock_guard lock(registry().mu);
    return detail::searchWaverKinds(*this, text);
}

std::shared_ptr<Waver> WaverKind::fromDescription(const Json& description) const {
    if (!factory_) throw NotImplementedError("无法解析的实例类型, " + name_);
    return factory_(description);
}

const WaverKind& Culmore::classKind() { return *builtins().culmore; }
const WaverKind& FunctionWaver::classKind() { return *builtins().function; }
const WaverKind& FileWaver::classKind() { return *builtins().file; }

// ---- Waver ----

Waver::Waver(const WaverKind& kind, std::string name) : kind_(&kind), cls_(kind.name()), name_(std::move(name)) {}

void Waver::describe(Json&) const { throw NotImplementedError("无法解析的实例类型," + cls_); }

void Waver::appendContent(double cycle, Bytes& out) const {
    const Bytes content = getContent(cycle);
    out.insert(out.end(), content.begin(), content.end());
}

bool Waver::writeContent(double, std::span<std::uint8_t>) const { return false; }

void checkCycle(double cycle) {
    if (!std::isfinite(cycle) || cycle < 0)
        throw ValueError(fmt::format("波形重复次数必须是非负的有限数: {}", cycle));
}

std::int64_t ticksFor(double cycle, std::size_t len) {
    checkCycle(cycle);
    const double ticks = std::trunc(cycle * static_cast<double>(len));
    // 2^53 samples: far beyond any SRAM, and still exact in a double.
    if (!(ticks <= 9007199254740992.0)) throw OverflowError(fmt::format("波形采样点数超出范围: {}", ticks));
    return static_cast<std::int64_t>(ticks);
}

}  // namespace ferrask::wave
