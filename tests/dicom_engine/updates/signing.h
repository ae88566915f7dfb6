/*
 * Makes a fresh Ed25519 key pair for each SigningKey and uses it to sign update bodies. A body,
 * given as text or as JSON that is dumped first, is signed as raw bytes, then body and signature
 * are encoded separately and joined by a dot. A document therefore verifies only against the
 * public key of the same object.
 */
#pragma once
// A test signing key and signed update documents made with it.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace qv::testing {

inline std::string base64(const std::string& bytes, bool url_safe, bool padded) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 32 bytes give 11 * 4 + 1 = 45.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so 45 becomes 44.
    out.resize(static_cast<std::size_t>(n));
    if (url_safe)
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (!padded)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

class SigningKey {
public:
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
            throw std::runtime_error("no Ed25519 test key");
        key_.reset(key);
    }
    // Standard base64 of the raw public key, the form the verifier takes.
    std::string public_key() const {
        std::string raw(32, '\0');
        std::size_t n = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
        return base64(raw, false, true);
    }
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t n = signature.size();
        // Ed25519 does its own hashing, so the digest argument stays null and the message goes in
        // whole through one EVP_DigestSign call; OpenSSL offers no update steps for it.
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &n,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("signing failed");
        return signature;
    }
    // body "." signature, both base64url without padding.
    std::string document(const std::string& body) const {
        // The signature covers the body before encoding, not its base64url text. Its 64 bytes
        // become 88 characters, 86 once the padding is gone.
        return base64(body, true, false) + "." + base64(sign(body), true, false);
    }
    std::string document(const Json& body) const { return document(body.dump()); }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// A release body that passes every field test.
inline Json release_body(const std::string& version = "0.1.11", const std::string& url = "https://dl.example/setup.exe") {
    // The digest only has the right shape, 64 hex digits, and matches no real file.
    return Json{{"kind", "quorvane-windows-update"},
                {"version", version},
                {"url", url},
                {"sha256", std::string(64, 'a')},
                {"size", 3000000},
                {"notes", "Faster loading."}};
}

}  // namespace qv::testing
