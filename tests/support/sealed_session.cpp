/*
 * Tags outgoing message bodies and checks incoming ones through OpenSSL. The constructor derives
 * one key for each direction; seal() and open() then advance separate counters that enter the tag
 * but not the bytes sent. Both ends must therefore process messages in the same order, with one
 * call for each message.
 */
#include "support/sealed_session.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

namespace ferrask::testsupport {

namespace {

SealBytes derive(const std::string& key, const SealBytes& salt, const std::string& info) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
    SealBytes out(32);
    std::size_t len = out.size();
    // The null check comes first and short-circuits, so OpenSSL is not called on a missing
    // context. `len` goes in as the buffer size and comes back as the number of bytes derived.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                   static_cast<int>(key.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                    static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32)
        throw std::runtime_error("HKDF failed");
    return out;
}

SealBytes tagOf(const SealBytes& key, std::uint64_t number, const std::uint8_t* body, std::size_t n) {
    SealBytes msg(8);
    // The highest byte goes first: number 258 becomes six zero bytes, then 1, then 2.
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
    msg.insert(msg.end(), body, body + n);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
    return SealBytes(out, out + len);
}

}  // namespace

SealedSession::SealedSession(const std::string& key, const std::string& label, const SealBytes& ns,
                             const SealBytes& nc) {
    SealBytes salt(ns);
    salt.insert(salt.end(), nc.begin(), nc.end());
    from_client_ = derive(key, salt, label + " client to service");
    to_client_ = derive(key, salt, label + " service to client");
}

SealBytes SealedSession::seal(const SealBytes& body) {
    SealBytes out(body);
    // The post-increment hands over the old value, so the first message is tagged with number 0.
    const SealBytes t = tagOf(to_client_, sent_++, body.data(), body.size());
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

std::optional<SealBytes> SealedSession::open(const SealBytes& sealed) {
    const std::uint64_t number = received_++;
    // Keeps the subtraction below from wrapping around. Exactly 32 bytes pass this check and stand
    // for an empty body.
    if (sealed.size() < kTag) return std::nullopt;
    const std::size_t n = sealed.size() - kTag;
    const SealBytes want = tagOf(from_client_, number, sealed.data(), n);
    // The comparison takes the same time wherever the bytes differ, unlike memcmp.
    if (CRYPTO_memcmp(want.data(), sealed.data() + n, kTag) != 0) return std::nullopt;
    return SealBytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace ferrask::testsupport
