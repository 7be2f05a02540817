/*
 * Turns operation codes into jump-table entries, using one SRAM address cursor that the operations
 * share. addOpt checks the argument count, fills in defaults and passes control to a private
 * emitter, which has the Skelvin object encode an entry and then appends it to that same object.
 * Addresses follow from call order, so addWave must come before the operations meant for that
 * wave's end.
 */
#include <ferrask/skelvin/sentrow.hpp>

#include <limits>

#include <fmt/format.h>

namespace ferrask::skelvin {

namespace {

// Both bounds are inclusive. Equal bounds give the exact wording, as in "OP_JUMP takes 1 argument
// (0 given)"; otherwise the message names only the upper bound.
void requireArity(std::string_view op, std::size_t given, std::size_t at_least, std::size_t at_most) {
    if (given >= at_least && given <= at_most) return;
    if (at_least == at_most) {
        throw TypeError(fmt::format("{} takes {} argument{} ({} given)", op, at_most, at_most == 1 ? "" : "s", given));
    }
    throw TypeError(fmt::format("{} takes at most {} argument{} ({} given)", op, at_most, at_most == 1 ? "" : "s",
                                given));
}


}  // namespace

Sentrow::Sentrow(const ferrask::sram::Sram& sram, const Options& options)
    : sram_(sram), sramAddressList_(sram.getSramAddressList()), logger_(platform::optionLogger(options, "Sentrow")) {
    init();
}

void Sentrow::init() {
    optTable_ = std::make_shared<Skelvin>();
    optAddress_ = sram_.BaseAddress();
}

void Sentrow::addOpt(std::int64_t opCode, std::initializer_list<OptArg> args) {
    const auto* a = args.begin();
    const std::size_t n = args.size();
    switch (opCode) {
        case OP_NOP:
            requireArity("OP_NOP", n, 0, 0);
            nop_();
            return;
        case OP_IDLE:
            requireArity("OP_IDLE", n, 0, 1);
            // The arity check must come first: it leaves n at 0 or 1, and a[0] may be read only
            // when n is 1.
            idle_(n > 0 ? a[0].value() : 0);
            return;
        case OP_FIBER:
            requireArity("OP_FIBER", n, 0, 2);
            fiber_(n > 0 ? a[0].value() : 0, n > 1 ? a[1].value() : 0);
            return;
        case OP_TRIG:
            requireArity("OP_TRIG", n, 0, 0);
            trig_();
            return;
        case OP_JUMP:
            requireArity("OP_JUMP", n, 1, 1);
            jump_(a[0].value());
            return;
        case OP_END:
            end_();
            return;
        default:
            logger_->warning(fmt::format("Unknown optcode: {}", opCode));
            return;
    }
}

void Sentrow::addWave(const std::string& wave_name) {
    const auto* range = sramAddressList_.find(wave_name);
    if (range == nullptr) throw KeyError(wave_name);
    // Element 1 of the range is the wave's last address, not one past it.
    optAddress_ = (*range)[1];
}

// Each emitter builds its entry before touching anything, so a refused
// entry leaves the program and the cursor as they were.

void Sentrow::nop_() {
    // A wave read back from a configuration file may end at the lowest
    // address the type holds; the one below it is no address at all.
    if (optAddress_ == std::numeric_limits<std::int64_t>::min()) {
        throw OverflowError(fmt::format("toAddress仅支持[0, {}]", kMaxAddress));
    }
    // Uses the address before the cursor: after a TRIG at 100 the cursor is 101, so the NOP gets
    // 100. Since the cursor stays put, a second NOP gets 100 too.
    const Entry e = optTable_->nop(optAddress_ - 1);
    optTable_->append(e);
}

void Sentrow::trig_() {
    const Entry e = optTable_->trig(optAddress_, optAddress_);
    optTable_->append(e);
    optAddress_ += 1;
}

void Sentrow::idle_(std::int64_t n) {
    const Entry e = optTable_->idle(n, optAddress_, optAddress_);
    optTable_->append(e);
    optAddress_ += 1;
}

void Sentrow::fiber_(std::int64_t index, std::int64_t value) {
    const Entry e = optTable_->fiber(index, value, optAddress_, optAddress_);
    optTable_->append(e);
    optAddress_ += 1;
}

void Sentrow::jump_(std::int64_t to_address) {
    // Read before the append, the length is the index this entry will get: with 3 entries present,
    // self is 3.
    const std::int64_t self = optTable_->length();
    const Entry e = optTable_->jump(self, optAddress_, to_address);
    optTable_->append(e);
    optAddress_ += 1;
}

void Sentrow::end_() {
    const Entry e = optTable_->end(optAddress_, optAddress_);
    optTable_->append(e);
}

}  // namespace ferrask::skelvin
