#pragma once
// Common ground of the kinds that compute their normalised samples once
// (the function and file kinds): full-scale codes (× 32767), no offset, no
// markers, no RFSoC shift, tiled over fractional cycles like a Culmore.
// Not a kind of its own: the kind tree is set by the constructor's kind.

#include <ferrask/wave/culmore.hpp>

namespace ferrask::wave {

class SampledWaver : public Waver {
public:
    Bytes getContent(double cycle = 1) const override {
        Bytes out;
        appendContent(cycle, out);
        return out;
    }
    std::vector<std::int16_t> getArray(double cycle = 1) const override {
        return scaledSamples(*wave_, cycle, SampleScale{});
    }
    std::int64_t getTicks(double cycle) const override { return ticksFor(cycle, wave_->size()); }
    void appendContent(double cycle, Bytes& out) const override {
        appendScaledSamples(*wave_, cycle, SampleScale{}, out);
    }
    bool writeContent(double cycle, std::span<std::uint8_t> out) const override {
        return writeScaledSamples(*wave_, cycle, SampleScale{}, out);
    }
    std::shared_ptr<const std::vector<double>> storedWave() const override { return wave_; }

protected:
    SampledWaver(const WaverKind& kind, std::string name, std::vector<double> wave)
        : Waver(kind, std::move(name)), wave_(std::make_shared<const std::vector<double>>(std::move(wave))) {}

private:
    std::shared_ptr<const std::vector<double>> wave_;
};

}  // namespace ferrask::wave
