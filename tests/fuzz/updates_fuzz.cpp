// Any bytes as a signed update document. Most inputs are signed here with a key of the harness's
// own, so that the document's content reaches the checks behind the signature; the rest go in as
// the whole token. A document is refused with Refused, and a release that passes holds what the
// check promises.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dicom_engine/updates/updates.h"

namespace {

std::string base64(const unsigned char* bytes, std::size_t n, bool url) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(length));
    if (url) {
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string public_key;
    Signer() {
        const unsigned char seed[32] = {7};
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &n);
        public_key = base64(raw, n, false);
    }
    std::string sign(const std::string& body) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t n = sizeof signature;
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context.get(), signature, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        return base64(signature, n, true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string token;
    if (data[0] % 4 == 0) {
        token = rest;
    } else {
        const std::string body = base64(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), true);
        token = body + "." + signer.sign(body);
    }
    try {
        const qv::updates::Release release = qv::updates::verify_manifest(token, signer.public_key);
        (void)qv::updates::version(release.version);
        if (release.size < 1 || release.size > qv::updates::MAX_INSTALLER || release.sha256.size() != 64 ||
            release.url.rfind("https://", 0) != 0)
            __builtin_trap();
    } catch (const qv::updates::Refused&) {
    }
    return 0;
}
