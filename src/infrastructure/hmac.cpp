/*
 * Proves knowledge of a shared key, derives one key per direction from it and both nonces, and
 * authenticates the messages that follow. MessageTags keeps one keyed OpenSSL context and a
 * message counter: begin() hashes the number, add() the body, and end() or seal() finishes and
 * advances the counter. The one-call forms run through these same steps, so both styles can be
 * mixed between messages but not within one. OpenSSL failures surface as SystemError.
 */
#include <ferrask/infrastructure/hmac.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <ferrask/platform/errors.hpp>

namespace ferrask::infrastructure {

Bytes nonceProof(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc) {
    // The parts are joined without separators, so both ends must use the same label and put the
    // service's nonce first.
    Bytes msg(label.begin(), label.end());
    msg.insert(msg.end(), ns.begin(), ns.end());
    msg.insert(msg.end(), nc.begin(), nc.end());
    // Sized for the largest digest OpenSSL knows, then cut to the 32 bytes that SHA-256 reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len))
        throw SystemError("HMAC-SHA256 failed");
    out.resize(len);
    return out;
}

namespace {

Bytes hkdf(const std::string& key, const Bytes& salt, const std::string& info) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) throw SystemError("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) throw SystemError("HKDF failed");
    char digest[] = "SHA256";
    // These parameters hold pointers, not copies, so digest, key, salt and info must outlive the
    // derive call. The casts only satisfy non-const signatures, and length 0 lets OpenSSL measure
    // the digest name itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(32);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw SystemError("HKDF failed");
    return out;
}

}  // namespace

SessionKeys sessionKeys(const std::string& key, std::string_view label, const Bytes& ns, const Bytes& nc) {
    Bytes salt(ns);
    salt.insert(salt.end(), nc.begin(), nc.end());
    const std::string base(label);
    // The differing info texts give each direction its own key, so a message sent one way does not
    // verify when returned the other way.
    return {hkdf(key, salt, base + " client to service"), hkdf(key, salt, base + " service to client")};
}

struct MessageTags::Mac {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac{nullptr, EVP_MAC_free};
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, EVP_MAC_CTX_free};
};

MessageTags::MessageTags(std::span<const std::uint8_t> key) : mac_(std::make_unique<Mac>()) {
    mac_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // A failed fetch leaves the context null too, so the single test below covers both failures.
    if (mac_->mac) mac_->ctx.reset(EVP_MAC_CTX_new(mac_->mac.get()));
    if (!mac_->ctx) throw SystemError("HMAC-SHA256 is not available");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // The key is set once; each message starts from it again.
    if (EVP_MAC_init(mac_->ctx.get(), key.data(), key.size(), params) != 1) throw SystemError("HMAC-SHA256 failed");
}

// Defined here because destroying the unique_ptr needs the complete Mac type, which the header
// only declares.
MessageTags::~MessageTags() = default;

void MessageTags::begin() {
    std::uint8_t number[8];
    // Most significant byte first: message 258 gives six zero bytes, then 01 02.
    for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(next_ >> (8 * (7 - i)));
    EVP_MAC_CTX* c = mac_->ctx.get();
    // Initialising again also discards pieces of a message that was never finished; its number is
    // then used again, since only end() and seal() advance it.
    if (EVP_MAC_init(c, nullptr, 0, nullptr) != 1 || EVP_MAC_update(c, number, sizeof number) != 1)
        throw SystemError("HMAC-SHA256 failed");
}

void MessageTags::add(std::span<const std::uint8_t> piece) {
    // An empty piece adds nothing to the hash and may carry a null pointer, so OpenSSL is not
    // called for it.
    if (!piece.empty() && EVP_MAC_update(mac_->ctx.get(), piece.data(), piece.size()) != 1)
        throw SystemError("HMAC-SHA256 failed");
}

bool MessageTags::end(std::span<const std::uint8_t> tag) {
    std::uint8_t want[TAG_LEN];
    std::size_t len = 0;
    if (EVP_MAC_final(mac_->ctx.get(), want, &len, TAG_LEN) != 1 || len != TAG_LEN) throw SystemError("HMAC-SHA256 failed");
    // Advanced before the comparison, so a mismatch uses up the number, while a failure thrown
    // above does not.
    ++next_;
    // The size test keeps the comparison from reading past a short tag; CRYPTO_memcmp takes the
    // same time wherever the bytes differ.
    return tag.size() == TAG_LEN && CRYPTO_memcmp(want, tag.data(), TAG_LEN) == 0;
}

void MessageTags::seal(std::span<std::uint8_t, TAG_LEN> out) {
    std::size_t len = 0;
    if (EVP_MAC_final(mac_->ctx.get(), out.data(), &len, TAG_LEN) != 1 || len != TAG_LEN)
        throw SystemError("HMAC-SHA256 failed");
    ++next_;
}

// The raw pointer carries no size, so `out` must have room for TAG_LEN bytes.
void MessageTags::compute(std::span<const std::uint8_t> body, std::uint8_t* out) {
    begin();
    add(body);
    seal(std::span<std::uint8_t, TAG_LEN>(out, TAG_LEN));
}

void MessageTags::tag(std::span<const std::uint8_t> body, std::span<std::uint8_t, TAG_LEN> out) {
    compute(body, out.data());
}

bool MessageTags::check(std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag) {
    begin();
    add(body);
    return end(tag);
}

}  // namespace ferrask::infrastructure
