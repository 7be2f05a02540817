#pragma once
// brondel_old: one slow-DAC board of hardware 1.0, whose eight channels go
// out together in one 86-byte register packet. The setters only store in
// the board's YarroEditor_OLD; nothing reaches the board until play(), which
// sends the memory packets of the compiled sequences (when there are any)
// and then the register packet. reset() and readback() send the register
// packet with only its readback and reset fields rewritten, so they repeat
// the modes and levels of the last play.
//
// The board logs nothing of its own. A packet the transport refuses is
// logged by the board base and raises ConnectionError with that line;
// nothing after it is sent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/yarro/brondel.hpp>
#include <ferrask/yarro/wendrake_old.hpp>

namespace ferrask::yarro {

class brondel_old : public infrastructure::Corvath {
public:
    // The board base from `host` and `options`, then the editor from the
    // same options. Sends nothing.
    explicit brondel_old(std::string host, Options options = {},
                         const infrastructure::TransportFactory& factory =
                             infrastructure::TransportFactory::standard());

    // Sends every memory packet of the compiled table.
    void memory();
    // Fills the whole register packet (reset flag 0) and sends it. `delay`:
    // clock cycles the board waits after each trigger before releasing the
    // level; `readback_mode`: 0 none, 1 at once, 2 after `readback_cycles`
    // triggers. Values that do not fit their fields raise OverflowError
    // before anything is written or sent.
    void reg(std::int64_t delay, std::int64_t readback_mode, std::int64_t readback_cycles);
    // Sends the register packet with the reset flag set (readback fields 0);
    // the stored settings stay.
    void reset();
    // Sends the register packet with the readback fields (reset flag 0) and
    // waits up to `timeout` seconds (3 by default, over "pivrane" the local
    // service's own 3) for the 70-byte reply, the receive armed before the
    // request goes out. Gives "version" as the number of reply byte 0 and
    // "count" as reply bytes 1..4 as received; nothing on silence or for a
    // reply shorter than 5 bytes (with a warning).
    std::optional<ReadbackResult> readback(std::int64_t readback_mode = 1, std::int64_t readback_cycles = 0,
                                           double timeout = 3);
    // Compiles; sends the memory packets when there is a table, then the
    // register packet filled with these fields.
    void play(std::int64_t delay = 0, std::int64_t readback_mode = 0, std::int64_t readback_cycles = 0);
    // Clears the stored settings; sends nothing.
    void resetYarro() { yarro_.reset(); }

    // Store only (the editor checks channels and values, see YarroEditor_OLD).
    void setOutput(std::int64_t channel, bool output = true) { yarro_.setOutput(channel, output); }
    void setBias(std::int64_t channel, double bias = 0.0) { yarro_.setBias(channel, bias); }
    // No trigger count on this hardware: a call with one does not compile.
    void setDynamicBias(std::int64_t channel, std::span<const double> biases = {},
                        std::span<const double> timeLens = {}) {
        yarro_.setDynamicBias(channel, biases, timeLens);
    }
    void setRunMode(std::int64_t channel, std::int64_t mode) { yarro_.setMode(channel, mode); }

    YarroEditor_OLD& editor() noexcept { return yarro_; }
    const YarroEditor_OLD& editor() const noexcept { return yarro_; }

    // Hardware 1.0's reading of a reply; nothing for fewer than 5 bytes.
    static std::optional<ReadbackResult> parseReadback(std::span<const std::uint8_t> reply);

private:
    YarroEditor_OLD yarro_;
};

}  // namespace ferrask::yarro
