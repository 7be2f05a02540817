#include <ferrask/infrastructure/hmac.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

Bytes nonceProof(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc) {
    Bytes msg(label.begin(), label.end());
    msg.insert(msg.end(), ns.begin(), ns.end());
    msg.insert(msg.end(), nc.begin(), nc.end());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len))
        throw SystemError("HMAC-SHA256 failed");
    out.resize(len);
    return out;
}

}  // namespace ferrask::infrastructure
