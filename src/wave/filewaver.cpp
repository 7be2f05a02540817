#include <ferrask/wave/filewaver.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <ferrask/platform/errors.hpp>
#include <ferrask/wave/description.hpp>
#include <ferrask/platform/fileio.hpp>

namespace ferrask::wave {

namespace {
thread_local const DescriptionFolder* tCurrentFolder = nullptr;
}  // namespace

DescriptionFolder::DescriptionFolder(std::filesystem::path folder)
    : folder_(std::move(folder)), outer_(tCurrentFolder) {
    tCurrentFolder = this;
}

DescriptionFolder::~DescriptionFolder() { tCurrentFolder = outer_; }

const DescriptionFolder* DescriptionFolder::current() noexcept { return tCurrentFolder; }

namespace {

// The text of a wave data file. A relative name is read from the working
// directory as given; while a stored configuration's waves are rebuilt, a
// name that is not there is read from the configuration's folder instead,
// so a pair moved together with its data still loads.
std::string readWaveText(const std::string& datafile) {
    const platform::ReadLimits limits{.maxBytes = kMaxWaveDataBytes};
    const std::filesystem::path path = datafile;
    const DescriptionFolder* scope = DescriptionFolder::current();
    if (!scope || scope->folder().empty() || !path.is_relative()) return platform::readTextFile(path, limits);
    try {
        return platform::readTextFile(path, limits);
    } catch (const FileNotFoundError&) {
        std::error_code ec;
        const std::filesystem::path beside = scope->folder() / path;
        // Only a file that is there is read from the folder: a missing
        // file is reported under the name as stored.
        if (!std::filesystem::exists(beside, ec)) throw;
        return platform::readTextFile(beside, limits);
    }
}

std::vector<double> readSamples(const std::string& datafile) {
    const std::string text = readWaveText(datafile);
    std::vector<double> wave;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto last = line.find_last_not_of(" \t\r");
        line = line.substr(first, last - first + 1);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(line.c_str(), &end);
        if (end != line.c_str() + line.size() || !std::isfinite(v))
            throw ValueError("波形文件" + datafile + "包含无法解析的采样点: " + line);
        wave.push_back(v);
    }
    return wave;
}

}  // namespace

bool isBareFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return !std::filesystem::path(name).is_absolute();
}

FileWaver::FileWaver(const WaverKind& kind, std::string name, std::string datafile)
    : SampledWaver(kind, std::move(name), readSamples(datafile)), data_file_(std::move(datafile)) {
    if (!kind.derivesFrom(classKind())) throw TypeError("类型错误: " + kind.name() + "不是FileWaver的子类");
}

FileWaver::FileWaver(std::string name, std::string datafile)
    : FileWaver(classKind(), std::move(name), std::move(datafile)) {}

std::string descriptionDataFile(const Json& d) {
    std::string datafile = textField(d, "datafile");
    if (!isBareFileName(datafile)) throw ValueError(kSramConfigDamaged);
    return datafile;
}

std::shared_ptr<Waver> FileWaver::fromDescription(const Json& d) {
    std::string name = textField(d, "name");
    return std::shared_ptr<Waver>(new FileWaver(classKind(), std::move(name), descriptionDataFile(d)));
}

void FileWaver::describe(Json& info) const { info["datafile"] = data_file_; }

void FileWaver::checkStorable() const {
    if (!isBareFileName(data_file_)) throw ValueError("FileWaver的数据文件必须是不含路径的文件名: " + data_file_);
}

}  // namespace ferrask::wave
