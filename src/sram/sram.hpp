#pragma once
// `Sram`: lays waveforms into the SRAM address space of one AWG channel and
// yields, from the same placement, the sample image the board uploads and
// the map from waveform name to its first and last SRAM address.
//
// Geometry: one SRAM address holds round(samplerate × clock) samples of 16
// bits (8 samples, 16 bytes at the defaults 2e9 samples/s and 4 ns; 32 on
// RFSoC boards). The image starts at BaseAddress() = round(512 / (samplerate
// × clock)) (64 at the defaults, 16 at 32 samples per address): the 1024
// zero bytes below it are put in front of every image by the board upload.
//
// Placement: addWave places a `Quelbin` fragment at the cursor
// currentAddress() and moves the cursor past its last address; by default a
// blank fragment "blank_" + name follows, a constant Culmore repeating the
// waveform's last stored sample, so that waveform and blank fill a whole
// number of BITWIDTH-sample units.
//
// Image: the fragments' little-endian samples in placement order. A
// fragment whose sample count is not a whole number of addresses is padded
// with its own last sample to whole addresses, so every fragment's bytes
// start exactly at (addressStart − BaseAddress) × bytes per address; whole
// fragments are unchanged. The image is then zero-padded to a multiple of
// pkt_size bytes, and an optional marker table sets bit 0 of every sample
// of chosen addresses.
//
// Not thread-safe: one caller at a time; drivers make their own builders.
// (An image call may use threads of its own; it returns after they end.)

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <ferrask/platform/logger.hpp>
#include <ferrask/platform/options.hpp>
#include <ferrask/platform/texttable.hpp>
#include <ferrask/platform/ordered_table.hpp>
#include <ferrask/sram/quisk.hpp>
#include <ferrask/wave/culmore.hpp>
#include <ferrask/wave/filewaver.hpp>
#include <ferrask/wave/functionwaver.hpp>
#include <ferrask/wave/quelbin.hpp>
#include <ferrask/wave/waver.hpp>

namespace ferrask::sram {

// Insertion-ordered tables live with the platform helpers; the SRAM types
// keep naming them here.
using platform::OrderedTable;

using wave::Culmore;
using wave::Json;
using wave::Quelbin;
using wave::Waver;
using wave::WaverPtr;

// The unit, in samples, to which a waveform and its blank are filled up.
inline constexpr std::int64_t BITWIDTH = 32;
// The longest blank, in samples: the whole SRAM of a board channel (2048
// pages of 1024 bytes). A longer one could never be uploaded, and each of
// its samples is held as a double until the image is built.
inline constexpr std::int64_t kMaxBlankSamples = std::int64_t{1} << 20;
inline constexpr std::int64_t kDefaultPktSize = 1024;

// [first address, last address], both inclusive.
using AddressPair = std::array<std::int64_t, 2>;
// Fragment name → address pair, in placement order; a name placed again
// keeps its first position and takes the later pair.
using AddressList = OrderedTable<std::string, AddressPair>;

// One marker entry. An entry without an address is skipped; a marker that
// is absent or neither 0 nor 1 counts as 0.
struct MarkerRecord {
    std::optional<std::int64_t> sram_address;
    std::optional<std::int64_t> marker;
    friend bool operator==(const MarkerRecord&, const MarkerRecord&) = default;
};
// Jump-table entry → marker record, applied in table order (a later entry
// for the same address wins). The sequence compiler's marker table has
// this form.
using MarkerSettings = OrderedTable<std::int64_t, MarkerRecord>;

// Options of the blank after a waveform: its length in BITWIDTH units
// (count = BITWIDTH × blank_length − (n mod BITWIDTH) samples for a wave of
// n stored samples) and its normalised value (default: the wave's last
// stored sample, 0 for an empty wave).
struct BlankOptions {
    std::int64_t blank_length = 2;
    std::optional<double> value = std::nullopt;
};

class Sram {
public:
    // BaseAddress at the default geometry.
    static constexpr std::int64_t kDefaultBaseAddress = 64;

    // Only the option "logger" is read (the shared LOGGER() without it);
    // others are accepted and ignored. ZeroDivisionError when the geometry
    // gives 0 samples per address, ValueError when it is not finite or
    // negative.
    explicit Sram(double samplerate = 2e9, double clock = 4e-9, const Options& options = {});
    // The default geometry with keyword options.
    explicit Sram(const Options& options);

    std::int64_t BaseAddress() const noexcept { return baseAddress_; }
    std::int64_t currentAddress() const noexcept { return currentAddress_; }
    const std::vector<Quelbin>& wavelist() const noexcept { return wavelist_; }
    double samplerate() const noexcept { return samplerate_; }
    double clock() const noexcept { return clock_; }
    // round(samplerate × clock).
    std::int64_t samplesPerAddress() const noexcept { return ticksPerClock_; }
    const platform::LoggerPtr& logger() const noexcept { return logger_; }
    const MarkerSettings& marker_settings() const noexcept { return markers_; }

    // Empties the fragment list and puts the cursor back at BaseAddress();
    // the marker table stays.
    void reset();

    // Places `waver` for `cycle` plays at the cursor, then (when
    // appendBlank) its blank. Both are checked before anything is placed:
    // on error (a bad cycle, a waveform without stored samples for its
    // blank) the builder is unchanged.
    void addWave(WaverPtr waver, double cycle, bool appendBlank = true, const BlankOptions& blank = {});
    // Places the blank of `waver` at the cursor (OverflowError
    // "blank_length超出范围: <n>" past kMaxBlankSamples samples, before
    // anything is allocated). A blank_length of 0 or less
    // gives an empty blank that is listed but takes no address.
    // AttributeError for a waveform that keeps no stored samples.
    void appendBlank(const Waver& waver, std::int64_t blank_length = 2, std::optional<double> value = std::nullopt);

    // Keeps `marker_settings` as the marker table, replacing any earlier
    // one.
    void set_marker_setttings(MarkerSettings marker_settings);

    // The sample image. ValueError when pkt_size is not positive; errors of
    // the waveforms (a NaN sample) pass through with the builder unchanged.
    // Logs one warning when it zero-pads to pkt_size.
    Bytes getSramContent(std::int64_t pkt_size = kDefaultPktSize) const;
    // The same image into `out`, replacing its content and reusing its
    // capacity (for callers that build images repeatedly). After an error
    // `out` holds an unspecified part of the image.
    //
    // Both check the image before taking memory: a fragment or an image
    // (padded to pkt_size) larger than the 24-bit SRAM address space above
    // BaseAddress raises ValueError. Images of 8 MiB and more with several
    // fragments are made on a few threads (fragments are independent), with
    // the same bytes as on one; a waveform kind's appendContent must then
    // allow concurrent calls, as the built-in kinds' do.
    void getSramContent(Bytes& out, std::int64_t pkt_size = kDefaultPktSize) const;

    // Threads for large images: 0 (the default) picks up to four from the
    // processor count; 1 keeps every image on the calling thread.
    void setImageThreads(unsigned threads) noexcept { imageThreads_ = threads; }

    // One row per fragment, in placement order: index (from 1), name,
    // addressStart, addressEnd, cycle, class, then by the waveform's kind:
    // "datafile" (file kind and kinds derived from it); the stored samples
    // (Culmore and derived kinds); "freq", "samplerate", "amplitude",
    // "phase", "bias" (any other kind).
    std::vector<Json> getSramTable() const;
    AddressList getSramAddressList() const;
    // Writes the table of the first six columns to `f` with a line end;
    // returns the table.
    std::vector<platform::TextTable> printSramTable(std::ostream& f = std::cout) const;

    // Saves the configuration pair: `filename` (JSON description) and,
    // beside it, the stem + ".sram" (the image at the default page size).
    // The description and digest are made first; a non-finite number
    // anywhere in them, or a configuration name that is the data file's own
    // ("x.sram"), raises ValueError before any file is touched. Both files
    // are then written to temporaries in the target folder and renamed into
    // place, data first: on a failure (FileNotFoundError for a missing
    // folder, SystemError otherwise) the previous pair stays readable.
    void writeSram(const std::filesystem::path& filename) const;
    // Reads a pair back, replacing the fragments; returns the data file's
    // path. Fragments get this builder's geometry; the cursor ends after
    // the last rebuilt fragment. Errors:
    //  - ValueError "sram配置文件" + filename + "不是json格式文件" when the
    //    extension is not exactly ".json";
    //  - ValueError "sram配置文件损坏" when "datafile", "md5" or "waves" is
    //    missing or malformed, or "datafile" is not a bare file name;
    //  - FileNotFoundError "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配"
    //    when the data file's digest differs from "md5";
    //  - KeyError naming a key a fragment description lacks;
    //  - NotImplementedError "无法解析的实例类型, " + class for a kind of
    //    none of the three families. An unknown class is skipped with a
    //    warning.
    // The fragments rebuilt before an error stay.
    std::filesystem::path parseSram(const std::filesystem::path& filename);

private:
    void place(Quelbin fragment);
    Quelbin blankFragment(std::int64_t start, const Waver& waver, std::int64_t blank_length, std::optional<double> value) const;
    void combineWithMarker(Bytes& content) const;
    unsigned threadsFor(std::size_t imageBytes) const;
    // Makes the fragments at `offsets` on `threads` threads; false (and
    // `content` to be rebuilt) when a waveform's content length disagrees
    // with its tick count.
    bool fillParallel(Bytes& content, const std::vector<std::size_t>& offsets, std::size_t size,
                      unsigned threads) const;

    std::int64_t baseAddress_;
    std::int64_t currentAddress_;
    std::vector<Quelbin> wavelist_;
    double samplerate_;
    double clock_;
    std::int64_t ticksPerClock_;
    platform::LoggerPtr logger_;
    MarkerSettings markers_;
    unsigned imageThreads_ = 0;
};

}  // namespace ferrask::sram
