/*
 * Builds the capture base first, because its MAC text and host_mac feed the device lookup, whose
 * possibly empty result goes to the given handle factory or the default pcap handler.
 */
#include <ferrask/infrastructure/lorbin.hpp>

namespace ferrask::infrastructure {

Lorbin::Lorbin(Bytes dst_mac, std::string interface_name, const Options& options, const OspelSystem& sys,
               const CaptureHandleFactory& make_handle)
    : CaptureTransport(std::move(dst_mac), std::move(interface_name), options, "Lorbin", sys, true) {
    const auto device = get_device_name(mac_text_, sys);
    setHandle(make_handle ? make_handle(device, host_mac)
                          : std::make_unique<platform::PcapHandlerTuvo>(device, host_mac, capture_buffer_));
}

}  // namespace ferrask::infrastructure
