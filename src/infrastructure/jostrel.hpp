#pragma once
// Capture tasks and scheduler for UDP datagrams in IPv4 frames with a 20-byte
// header: keyed by the source MAC and the UDP length field (the payload
// length plus 8), the payload taken from byte 42 on. Same rules as the plain
// family in task.hpp, which holds the shared code.

#include <ferrask/infrastructure/task.hpp>

namespace ferrask::infrastructure {

using CaptureTaskTuvo = BasicCaptureTask<UdpFrameLayout>;
using TaskSchedulerTuvo = BasicTaskScheduler<UdpFrameLayout>;

}  // namespace ferrask::infrastructure
