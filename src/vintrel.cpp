/*
 * Picks one of two board classes at construction, keeps it in a variant for the driver's lifetime
 * and passes later calls to it. Calls common to both classes go through std::visit or the shared
 * Corvath base, while the trigger-count overload asks for the class first.
 */
#include <ferrask/vintrel.hpp>

#include <fmt/format.h>

#include <ferrask/lvintrel.hpp>
#include <ferrask/platform/errors.hpp>

namespace ferrask::drivers {

Vintrel::Vintrel(std::string host, Options options, const infrastructure::TransportFactory& factory)
    : host_(std::move(host)), logger_(platform::ownLogger(host_, options.getString("log_level", "INFO"))) {
    // Changes only this constructor's own copy of the options, and must come before either board
    // is built from them.
    options.set("logger", logger_);
    auto board = std::make_unique<yarro::brondel>(host_, options, factory);
    if (board->version() == "v6") {
        // The probe board is closed and destroyed before its replacement is built, so the two
        // never exist together.
        board->close();
        board.reset();
        handle_ = std::make_unique<yarro::brondel_old>(host_, options, factory);
    } else {
        handle_ = std::move(board);
    }
}

infrastructure::Corvath& Vintrel::handle() {
    // The explicit return type is needed because visit requires both alternatives to yield the
    // same type.
    return std::visit([](auto& b) -> infrastructure::Corvath& { return *b; }, handle_);
}

yarro::brondel* Vintrel::current() noexcept {
    auto* b = std::get_if<std::unique_ptr<yarro::brondel>>(&handle_);
    return b ? b->get() : nullptr;
}

yarro::brondel_old* Vintrel::old() noexcept {
    auto* b = std::get_if<std::unique_ptr<yarro::brondel_old>>(&handle_);
    return b ? b->get() : nullptr;
}

void Vintrel::open(bool try_readback, std::int64_t retry) {
    handle().open();
    if (!try_readback) return;
    // If the second readback is the first answered, the loop returns at i = 1 after two attempts.
    for (std::int64_t i = 0; i < retry; ++i) {
        if (readback()) {
            logger_->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    // Closing leaves the board object in handle_, so it can still build the error text below.
    handle().close();
    throw ConnectionError(handle().noAnswer(retry));
}

void Vintrel::close() {
    handle().close();
    logger_->info(fmt::format("设备[{}]关闭", host_));
}

std::optional<yarro::ReadbackResult> Vintrel::readback() {
    return std::visit([](auto& b) { return b->readback(); }, handle_);
}

void Vintrel::setOutput(std::int64_t channel, bool output) {
    std::visit([&](auto& b) { b->setOutput(channel, output); }, handle_);
}

void Vintrel::setBias(std::int64_t channel, double bias) {
    std::visit([&](auto& b) { b->setBias(channel, bias); }, handle_);
}

void Vintrel::setDynamicBias(std::int64_t channel, std::span<const double> biases, std::span<const double> timeLens) {
    std::visit([&](auto& b) { b->setDynamicBias(channel, biases, timeLens); }, handle_);
}

void Vintrel::setDynamicBias(std::int64_t channel, std::span<const double> biases, std::span<const double> timeLens,
                             std::int64_t trigger_times) {
    if (auto* b = current()) return b->setDynamicBias(channel, biases, timeLens, trigger_times);
    throw TypeError("setDynamicBias() takes no trigger count on hardware 1.0");
}

void Vintrel::setRunMode(std::int64_t channel, std::int64_t mode) {
    std::visit([&](auto& b) { b->setRunMode(channel, mode); }, handle_);
}

void Vintrel::play() {
    std::visit([](auto& b) { b->play(); }, handle_);
}

void Vintrel::reset() {
    std::visit([](auto& b) { b->reset(); }, handle_);
}

}  // namespace ferrask::drivers
