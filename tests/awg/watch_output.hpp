#pragma once
// What an overflow watch prints, readable by the test's thread while the
// watch's thread writes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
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
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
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
