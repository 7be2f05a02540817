#pragma once
// What an overflow watch prints, readable by the test's thread while the
// watch's thread writes it.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace ferrask::testsupport {

class LockedText : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lk(mu_);
        return text_;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard lk(mu_);
        text_.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lk(mu_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::mutex mu_;
    std::string text_;
};

class WatchOutput {
public:
    std::ostream& stream() { return stream_; }
    std::string text() { return buf_.text(); }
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

}  // namespace ferrask::testsupport
