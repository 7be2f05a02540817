/*
 * Fills in the addressing, time-out and logger that derived transports start from, with the
 * interface lookup first so that a missing MAC throws before any option is read.
 */
#include <ferrask/infrastructure/halvick.hpp>

#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

Halvick::Halvick(Bytes dst_mac, std::string interface_name, const Options& options, const std::string& class_name,
                 const OspelSystem& sys)
    : dst(std::move(dst_mac)), ospel(std::move(interface_name)) {
    // Uses the member because interface_name has already been moved from.
    const auto mac = QueryMAC(ospel, sys);
    if (!mac) throw ValueError("网络设备状态异常");
    src = codecs::Mac2Byte(*mac);
    // Present-but-none stays none: the caller asked for no time limit.
    timeout = options.contains("timeout") ? options.optDouble("timeout", "timeout must be a number") : 3.0;
    logger = platform::optionLogger(options, class_name);
}

}  // namespace ferrask::infrastructure
