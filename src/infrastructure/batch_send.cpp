/*
 * Hands the whole list to a transport that has a batch send; for any other, joins and sends
 * payloads one at a time.
 */
#include <ferrask/infrastructure/batch_send.hpp>

namespace ferrask::infrastructure {

void sendBatch(Transport& transport, std::span<const GatheredPayload> payloads) {
    if (auto* batch = dynamic_cast<BatchSendTransport*>(&transport)) return batch->send_batch(payloads);
    Bytes joined;
    for (const GatheredPayload& p : payloads) {
        // clear() keeps the capacity, so later payloads can reuse the allocation.
        joined.clear();
        for (const auto& piece : p.pieces) joined.insert(joined.end(), piece.begin(), piece.end());
        transport.send(joined);
    }
}

}  // namespace ferrask::infrastructure
