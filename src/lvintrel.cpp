#include <ferrask/lvintrel.hpp>

#include <cmath>

#include <fmt/format.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

namespace {

double number(const LVintrel::Property& value, std::string_view property) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    throw TypeError(fmt::format("property {} takes a number", property));
}

}  // namespace

LVintrel::LVintrel(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : host_(std::move(host)),
      logger_(platform::ownLogger(host_, options.getString("log_level", "INFO"))),
      handle_(host_, std::move(options.set("logger", logger_)), factory),
      waves_(TOTAL_CHANNEL),
      amplitudes_(TOTAL_CHANNEL, 5.0),
      offsets_(TOTAL_CHANNEL, 0.0),
      outputs_(TOTAL_CHANNEL, true) {}

void LVintrel::open(bool try_readback) {
    handle_.open();
    if (try_readback) {
        if (!handle_.readback()) {
            // The board is already known unreachable: a reset it cannot take
            // on the way out must not hide that.
            try {
                close();
            } catch (const ConnectionError&) {
            }
            throw ConnectionError(handle_.noAnswer(1));
        }
        logger_->info("设备初始化成功，可以连接至设备");
    }
    for (std::int64_t ch = 1; ch <= TOTAL_CHANNEL; ++ch) handle_.setOutput(ch, false);
    handle_.play();
    handle_.resetYarro();
}

void LVintrel::close() {
    if (closed_) return;
    closed_ = true;
    // The transport is closed even when a reset does not go out; the
    // failure still reaches the caller.
    try {
        handle_.reset();
        handle_.resetYarro();
    } catch (...) {
        handle_.close();
        throw;
    }
    handle_.close();
}

std::size_t LVintrel::slot(std::int64_t ch) {
    // Below 1 is refused too: it would reach another channel's entry.
    if (ch < 1 || ch > TOTAL_CHANNEL) throw IndexError("list index out of range");
    return static_cast<std::size_t>(ch - 1);
}

void LVintrel::write(std::string_view name, const Property& value, std::int64_t ch) {
    if (name == "Waveform") {
        if (std::holds_alternative<std::monostate>(value)) return set_waver(std::nullopt, ch);
        const auto* wave = std::get_if<std::vector<double>>(&value);
        if (!wave) throw TypeError("property Waveform takes a sample array or none");
        set_waver(*wave, ch);
    } else if (name == "Amplitude") {
        set_amplitude(number(value, name), ch);
    } else if (name == "Offset") {
        set_offset(number(value, name), ch);
    } else if (name == "Output") {
        const auto* on = std::get_if<bool>(&value);
        if (!on) throw TypeError("property Output takes a switch (true or false)");
        set_output(*on, ch);
    }
}

std::optional<LVintrel::Property> LVintrel::read(std::string_view name, std::int64_t ch) const {
    // Emplaced rather than returned from a temporary: moving a variant that
    // holds a vector trips a false uninitialised-use warning of g++ 12.
    std::optional<Property> out;
    if (name == "Waveform") {
        const auto& w = waves_[slot(ch)];
        if (w) {
            out.emplace(*w);
        } else {
            out.emplace(std::monostate{});
        }
    } else if (name == "Amplitude") {
        out.emplace(amplitudes_[slot(ch)]);
    } else if (name == "Offset") {
        out.emplace(offsets_[slot(ch)]);
    } else if (name == "Output") {
        out.emplace(static_cast<bool>(outputs_[slot(ch)]));
    }
    return out;
}

void LVintrel::set_waver(std::optional<std::vector<double>> wave, std::int64_t ch) {
    waves_[slot(ch)] = std::move(wave);
}

void LVintrel::set_amplitude(double value, std::int64_t ch) { amplitudes_[slot(ch)] = value; }

void LVintrel::set_offset(double value, std::int64_t ch) {
    const std::size_t k = slot(ch);
    if (std::isnan(value)) throw ValueError("offset is not a number");
    const double offset = offset_check(value);
    // Stored once the board has it: a level that never left keeps the cache.
    handle_.setBias(ch, offset);
    play();
    offsets_[k] = offset;
}

void LVintrel::set_output(bool value, std::int64_t ch) {
    const std::size_t k = slot(ch);
    handle_.setOutput(ch, value);
    play();
    outputs_[k] = value;
}

double LVintrel::offset_check(double value) const {
    if (value < -max_v_) return -max_v_;
    if (value > max_v_) return max_v_;
    return value;
}

void LVintrel::set_max_v(double volts) {
    if (!(volts >= 0.0 && volts <= yarro::wendrake::MAX_VOLTS))
        throw ValueError(fmt::format("offset bound {} V is outside 0..5 V", volts));
    max_v_ = volts;
}

}  // namespace ferrask::drivers
