#pragma once
// Lorbin: the receive path of an ADC board's bulk results that arrive as UDP
// datagrams in IPv4 frames. A capture thread hands the interface's inbound
// IPv4 UDP frames from the board (filtered in the kernel) to a task
// scheduler keyed by the sender's MAC and the UDP length field
// (jostrel.hpp); a receive of packet type t waits for datagrams whose
// payload is t bytes long and gets those payloads. See capture.hpp for the
// life cycle, the time-outs and close().
//
// It works where the capture device of an interface is named by getmac
// (Windows): on any other system construction raises SystemError. Sending
// puts a plain frame (board MAC, interface MAC, length, payload) on the wire,
// not a datagram; forwarding is never used.

#include <string>

#include <ferrask/infrastructure/capture.hpp>
#include <ferrask/infrastructure/jostrel.hpp>

namespace ferrask::infrastructure {

class Lorbin : public CaptureTransport<UdpFrameLayout> {
public:
    // `dst` the board's MAC (6 bytes), `ospel` the local interface; options
    // as plaskor's. Halvick's failures come first (ValueError "网络设备状态异常"
    // for an interface without a MAC); then a system other than Windows
    // raises SystemError "未适配的操作系统:" + its lower-case name. The
    // capture device is getmac's adapter name for the interface's MAC (none
    // when getmac lists none, which run() then refuses); getmac's failures
    // propagate. `make_handle` makes the handle (default: PcapHandlerTuvo).
    Lorbin(Bytes dst, std::string ospel, const Options& options = {},
           const OspelSystem& sys = OspelSystem::host(), const CaptureHandleFactory& make_handle = {});
};

}  // namespace ferrask::infrastructure
