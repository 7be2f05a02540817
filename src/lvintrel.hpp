#pragma once
// LVintrel: a current-hardware slow-DAC board behind the property interface
// of the AWG driver. Properties are written and read by name for a channel
// (1..8):
//
//   "Waveform"   stored only (a sample array in -1..1, or none)
//   "Amplitude"  stored only (peak-to-peak volts)
//   "Offset"     the channel's static bias in volts, clamped to +-max_v;
//                the board plays it at once and once more
//   "Output"     switches the channel on or off; the board plays twice
//
// Any other name is ignored by write and gives nothing from read. Names are
// case-sensitive. Reading never contacts the board.
//
// The driver owns one brondel for its whole life. open() checks the board
// with one readback, switches every output off, plays and resets; close()
// resets the board twice and closes its transport.
//
// A packet the board could not send raises the board's ConnectionError
// (see brondel) and nothing after it is sent; "Offset" and "Output" then
// keep their stored values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ferrask/infrastructure/corvath.hpp>
#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/yarro/brondel.hpp>

namespace ferrask::drivers {

class LVintrel {
public:
    static constexpr std::int64_t TOTAL_CHANNEL = 8;
    // Declared for users of the AWG driver's constants; nothing here reads them.
    static constexpr std::int64_t MAX_AMP = 690;
    static constexpr double SRATE = 2e9;

    // A property value: none (an unset waveform), a switch, a number or a
    // sample array.
    using Property = std::variant<std::monostate, bool, std::int64_t, double, std::vector<double>>;

    // `options`: "log_level" (default "INFO"); "logger" is replaced by the
    // driver's own; all go on to the board. Board construction errors
    // propagate. Sends nothing.
    explicit LVintrel(std::string host, Options options = {},
                      const infrastructure::TransportFactory& factory = infrastructure::TransportFactory::standard());

    // With `try_readback`, one readback (1 s): no reply closes the driver
    // (two reset packets, transport closed) and raises ConnectionError
    // "无法连接至设备, 驱动程序关闭: <board, address, ports> …"; a reply logs "设备初始化成功，可以连接至设备".
    // Then every output is switched off (one play each), the board plays and
    // is reset. The driver's own lists do not change.
    void open(bool try_readback = true);
    // Resets the board twice and closes its transport; again does nothing.
    // A reset that does not go out raises ConnectionError after the
    // transport is closed.
    void close();
    bool closed() const noexcept { return closed_; }

    // Property access for channel `ch`. A channel outside 1..8 raises
    // IndexError "list index out of range" before anything is stored or sent
    // (for a known name). A value of the wrong kind for the property raises
    // TypeError: "Waveform" takes a sample array or none, "Amplitude" and
    // "Offset" a number, "Output" a switch.
    void write(std::string_view name, const Property& value, std::int64_t ch = 1);
    std::optional<Property> read(std::string_view name, std::int64_t ch = 1) const;

    void set_waver(std::optional<std::vector<double>> wave, std::int64_t ch);
    void set_amplitude(double value, std::int64_t ch);
    // Clamps, stores and plays the level twice. NaN raises ValueError.
    void set_offset(double value, std::int64_t ch);
    void set_output(bool value, std::int64_t ch);
    void play() { handle_.play(); }
    // `value` clamped to -max_v..max_v (both bounds inclusive).
    double offset_check(double value) const;

    const std::string& host() const noexcept { return host_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    yarro::brondel& handle() noexcept { return handle_; }
    double srate() const noexcept { return srate_; }
    double max_v() const noexcept { return max_v_; }
    // The clamp bound, 0..5 V (the DAC's range); ValueError otherwise.
    void set_max_v(double volts);

    const std::vector<std::optional<std::vector<double>>>& waves() const noexcept { return waves_; }
    const std::vector<double>& amplitudes() const noexcept { return amplitudes_; }
    const std::vector<double>& offsets() const noexcept { return offsets_; }
    const std::vector<bool>& outputs() const noexcept { return outputs_; }

private:
    static std::size_t slot(std::int64_t ch);

    std::string host_;
    platform::LoggerPtr logger_;
    yarro::brondel handle_;
    double srate_ = SRATE;
    double max_v_ = 5;
    std::vector<std::optional<std::vector<double>>> waves_;
    std::vector<double> amplitudes_;
    std::vector<double> offsets_;
    std::vector<bool> outputs_;
    bool closed_ = false;
};

}  // namespace ferrask::drivers
