#pragma once
// `FileWaver`: a waveform read from a text file of normalised samples.
//
// The file holds one sample per line (a number, full scale ±1); empty lines
// and lines starting with '#' are skipped. One play is the whole file. The
// file is read once, at construction, from `datafile` as given (relative
// to the working directory unless absolute; a symbolic link is followed);
// while a waveform is being rebuilt from a stored description
// (DescriptionFolder below), a relative name that is not in the working
// directory is read from the stored configuration's folder instead.
// `data_file()` keeps the text unchanged for the fragment description. A
// missing file raises FileNotFoundError (naming `datafile` as given), a
// file over kMaxWaveDataBytes or not a regular file SystemError
// (platform/fileio.hpp), a line that is not a finite number ValueError.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <ferrask/wave/sampledwaver.hpp>

namespace ferrask::wave {

// The largest wave text data file read: one sample a line, some twenty
// bytes each, for several times the samples any board's memory holds.
inline constexpr std::uint64_t kMaxWaveDataBytes = std::uint64_t{64} << 20;

// While one lives, on its thread, every FileWaver built (whatever its kind's
// factory does) reads a relative data file that the working directory does
// not hold from `folder`: a stored SRAM configuration written beside its
// wave data still loads after the three are moved together. The SRAM
// configuration reader sets one around the waveforms it rebuilds. They
// nest; the innermost holds.
class DescriptionFolder {
public:
    explicit DescriptionFolder(std::filesystem::path folder);
    ~DescriptionFolder();
    DescriptionFolder(const DescriptionFolder&) = delete;
    DescriptionFolder& operator=(const DescriptionFolder&) = delete;

    // The innermost on this thread, or null.
    static const DescriptionFolder* current() noexcept;
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
    const DescriptionFolder* outer_;
};

// A name of a file in a folder and nothing else: not empty, no '/' or '\',
// no NUL, not absolute, not "." or "..". An SRAM configuration may only
// name its files this way, so it can never point outside its own folder.
bool isBareFileName(std::string_view name);

class FileWaver : public SampledWaver {
public:
    FileWaver(std::string name, std::string datafile);

    static const WaverKind& classKind();
    // "name", then "datafile", which must be a bare file name (ValueError
    // "sram配置文件损坏" otherwise).
    static std::shared_ptr<Waver> fromDescription(const Json& description);

    const std::string& data_file() const noexcept { return data_file_; }

    // "datafile" as given.
    void describe(Json& description) const override;
    // The data file must be a bare file name, as the description reader
    // demands: ValueError "FileWaver的数据文件必须是不含路径的文件名: " + it.
    void checkStorable() const override;

protected:
    // For kinds derived from FileWaver: `kind` must derive from classKind().
    FileWaver(const WaverKind& kind, std::string name, std::string datafile);

private:
    std::string data_file_;
};

// The "datafile" of a file-kind description, checked to be a bare name.
std::string descriptionDataFile(const Json& description);

}  // namespace ferrask::wave
