// fuzz-links: ferrask_infrastructure
// Capture transports' frame dispatch, for both frame layouts (plain
// Ethernet and UDP in IPv4): a few receives register for frames of one peer
// and length, then frames cut from the input reach the scheduler as the
// capture thread hands them on. Each receive gets exactly the payloads of
// the frames whose key is its own, in order, at most its count, and none
// from a frame too short for its key.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_common.hpp"
#include <ferrask/infrastructure/jostrel.hpp>
#include <ferrask/infrastructure/task.hpp>
#include <ferrask/platform/errors.hpp>

namespace fi = ferrask::infrastructure;

namespace {

template <class Layout>
void dispatch(fuzz::Reader& in) {
    using Task = fi::BasicCaptureTask<Layout>;
    fi::BasicTaskScheduler<Layout> scheduler;
    struct Want {
        std::shared_ptr<Task> task;
        std::vector<std::uint8_t> mac;
        std::int64_t field;  // the length field its frames carry
        std::vector<std::vector<std::uint8_t>> expected;
    };
    std::vector<Want> wants;
    // Peers share MAC bytes often, so keys collide and differ in one field.
    const std::uint8_t tasks = in.byte() % 4;
    for (std::uint8_t i = 0; i < tasks; ++i) {
        std::vector<std::uint8_t> mac{0, 0x0a, 0x35, 0, 0, static_cast<std::uint8_t>(in.byte() % 3)};
        const std::int64_t length = in.byte() % 8;
        const std::int64_t count = in.byte() % 5;
        auto task = std::make_shared<Task>(mac, length, count);
        if (scheduler.registry(task)) wants.push_back({task, mac, length + Layout::kLengthExtra, {}});
    }
    while (!in.empty()) {
        const std::size_t n = in.byte() % (Layout::kPayloadOffset + 12);
        std::vector<std::uint8_t> frame(n);
        const auto body = in.bytes(n);
        std::copy(body.begin(), body.end(), frame.begin());
        // Most frames get a peer's MAC and a wanted length, so they match.
        if (n >= Layout::kLengthOffset + 2 && in.byte() % 4 != 0) {
            frame[6] = 0;
            frame[7] = 0x0a;
            frame[8] = 0x35;
            frame[9] = frame[10] = 0;
            frame[11] = frame[11] % 3;
            frame[Layout::kLengthOffset] = 0;
            frame[Layout::kLengthOffset + 1] = static_cast<std::uint8_t>(frame[Layout::kLengthOffset + 1] % 16);
        }
        scheduler.process(frame);
        if (n < Layout::kLengthOffset + 2) continue;
        for (Want& w : wants) {
            const bool mine = std::equal(w.mac.begin(), w.mac.end(), frame.begin() + 6) &&
                              (std::int64_t{frame[Layout::kLengthOffset]} << 8 | frame[Layout::kLengthOffset + 1]) ==
                                  w.field;
            if (!mine || std::ssize(w.expected) >= w.task->count()) continue;
            const std::size_t from = std::min(frame.size(), Layout::kPayloadOffset);
            w.expected.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
            break;  // one live task per key
        }
    }
    for (Want& w : wants) {
        const fi::PayloadList got = w.task->get_cache();
        if (got.size() != w.expected.size()) std::abort();
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!std::equal(got[i].begin(), got[i].end(), w.expected[i].begin(), w.expected[i].end())) std::abort();
    }
    scheduler.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    try {
        if (in.byte() % 2 == 0) {
            dispatch<fi::UdpFrameLayout>(in);
        } else {
            dispatch<fi::PlainFrameLayout>(in);
        }
    } catch (const ferrask::Error&) {
    }
    return 0;
}
