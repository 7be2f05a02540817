#pragma once
// What an overflow watch prints, readable by the test's thread while the
// watch's thread writes it.

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace ferrask::testsupport {

// Text written from any thread. With a gate set, the first write holding
// the gate's text blocks until release(): a watch that cannot print.
class LockedText : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lk(mu_);
        return text_;
    }
    void gate(std::string what) {
        std::lock_guard lk(mu_);
        gate_ = std::move(what);
        released_ = false;
    }
    bool waitUntilBlocked(std::chrono::milliseconds within) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, within, [&] { return blocked_; });
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Called after every write, under the text's lock, with all the text
    // written so far: each text a reader can find between two writes.
    void onWrite(std::function<void(const std::string&)> each) {
        std::lock_guard lk(mu_);
        each_ = std::move(each);
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::unique_lock lk(mu_);
        const std::string_view piece(s, static_cast<std::size_t>(n));
        if (!released_ && piece.find(gate_) != std::string_view::npos) {
            blocked_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return released_; });
        }
        text_.append(piece);
        if (each_) each_(text_);
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    std::function<void(const std::string&)> each_;
    std::string gate_;
    bool released_ = true;
    bool blocked_ = false;
};

class WatchOutput {
public:
    std::ostream& stream() { return stream_; }
    std::string text() { return buf_.text(); }
    // The first write holding `what` blocks until release().
    void gate(std::string what) { buf_.gate(std::move(what)); }
    bool waitUntilBlocked(std::chrono::milliseconds within) { return buf_.waitUntilBlocked(within); }
    void release() { buf_.release(); }
    // `each` gets the whole text after every write (LockedText::onWrite).
    void onWrite(std::function<void(const std::string&)> each) { buf_.onWrite(std::move(each)); }
    std::size_t count(const std::string& what) {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    }
    // Waits until `what` has been printed `n` times, at most `within`.
    bool waitFor(const std::string& what, std::size_t n, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (count(what) < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    LockedText buf_;
    std::ostream stream_{&buf_};
};

inline constexpr const char* kWatchAlarm = "出现溢出情况！请降低输入波形的幅度！";
inline constexpr const char* kWatchOpening = "正在监听AWG输出波形的溢出情况...";

// Reads a watch's output as whoever reads it while the watch runs finds it:
// the opening lines (a part of them while they are written), then whole
// reports only, each the asterisks, the alarm, the time, `flag_lines` flag
// lines and the asterisks again. see() takes each text a reader can find
// (WatchOutput::onWrite); a text that ends inside a report, or does not
// read as reports at all, is counted and the first kept for the message.
class WholeReports {
public:
    explicit WholeReports(std::size_t flag_lines) : flag_lines_(flag_lines) {}

    void see(const std::string& text) {
        {
            std::lock_guard lk(mu_);
            if (!opened_) {
                if (text.size() < opening_.size()) {
                    if (opening_.compare(0, text.size(), text) != 0) broken(text);
                    return;
                }
                if (text.compare(0, opening_.size(), opening_) != 0) {
                    broken(text);
                    return;
                }
                opened_ = true;
                done_ = opening_.size();
            }
            while (const auto end = reportEndingAfter(text, done_)) {
                done_ = *end;
                ++reports_;
            }
            if (done_ != text.size()) broken(text);
        }
        cv_.notify_all();
    }
    std::size_t reports() {
        std::lock_guard lk(mu_);
        return reports_;
    }
    // Texts that ended inside a report or did not read as reports.
    std::size_t brokenViews() {
        std::lock_guard lk(mu_);
        return broken_;
    }
    // The first of them: whole reports seen before it, and what followed.
    std::string firstBroken() {
        std::lock_guard lk(mu_);
        return first_broken_;
    }
    bool waitForReports(std::size_t n, std::chrono::milliseconds within) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, within, [&] { return reports_ >= n; });
    }

private:
    static constexpr std::string_view kStars = "***************************";

    // The end of the whole report that starts at `at`, if one does.
    std::optional<std::size_t> reportEndingAfter(const std::string& text, std::size_t at) const {
        const std::size_t lines = 4 + flag_lines_;
        for (std::size_t i = 0; i < lines; ++i) {
            const auto nl = text.find('\n', at);
            if (nl == std::string::npos) return std::nullopt;
            const std::string_view line(text.data() + at, nl - at);
            bool fits = false;
            if (i == 0 || i + 1 == lines) {
                fits = line == kStars;
            } else if (i == 1) {
                fits = line == kWatchAlarm;
            } else if (i == 2) {
                double seconds = 0;
                const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
                fits = ec == std::errc() && end == line.data() + line.size() && seconds > 0;
            } else {
                fits = !line.empty() && line != kStars && line != kWatchAlarm;
            }
            if (!fits) return std::nullopt;
            at = nl + 1;
        }
        return at;
    }
    void broken(const std::string& text) {
        if (broken_++ > 0) return;
        first_broken_ = "after " + std::to_string(reports_) + " whole reports a reader finds:\n" +
                        text.substr(done_, 600);
    }

    const std::size_t flag_lines_;
    const std::string opening_ = std::string(kStars) + "\n" + kWatchOpening + "\n";
    std::mutex mu_;
    std::condition_variable cv_;
    bool opened_ = false;
    std::size_t done_ = 0;  // where the text read so far as whole reports ends
    std::size_t reports_ = 0;
    std::size_t broken_ = 0;
    std::string first_broken_;
};

}  // namespace ferrask::testsupport
