#pragma once
// The challenge-response proof both local and remote services use: an
// HMAC-SHA256 over a role label and the two sides' nonces.

#include <string>
#include <string_view>

#include <ferrask/platform/options.hpp>

namespace ferrask::infrastructure {

// HMAC-SHA256 with `key` over `label`, then the service's nonce `ns`, then
// the client's nonce `nc`. Raises SystemError when the digest fails.
Bytes nonceProof(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc);

}  // namespace ferrask::infrastructure
