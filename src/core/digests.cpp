/*
 * Hashes bytes in memory or a streamed file, and makes random identifiers, all written as
 * lower-case hexadecimal. A DigestContext goes through one cycle: the constructor starts the
 * digest, update takes bytes in order, and hex ends it. A failed library call becomes a
 * runtime_error, so callers never receive a partial digest.
 */
#include "core/files.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

// The digests and random names of files.h, apart from the file operations, so that those build
// where the cryptography library has no build (the Windows test programs).
namespace qv {

namespace fs = std::filesystem;

namespace {

// The high four bits come first: the byte 0x3A becomes "3a", and n bytes give 2n digits.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 0xF];
    }
    return out;
}

struct DigestContext {
    // Owned by a member, so the context is freed even when the constructor throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    explicit DigestContext(const EVP_MD* type) {
        if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
            throw std::runtime_error("digest initialisation failed");
    }
    void update(const void* data, std::size_t n) {
        if (EVP_DigestUpdate(context.get(), data, n) != 1) throw std::runtime_error("digest update failed");
    }
    // Finalising ends the digest, so call this once, after the last update. The library sets n to
    // the real length: 32 bytes for SHA-256, hence 64 digits.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(context.get(), digest, &n) != 1) throw std::runtime_error("digest failed");
        return to_hex(digest, n);
    }
};

std::string digest_hex(const EVP_MD* type, std::string_view bytes) {
    DigestContext context(type);
    context.update(bytes.data(), bytes.size());
    return context.hex();
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes); }

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string sha256_file_hex(const fs::path& path) {
    DigestContext context(EVP_sha256());
    read_file_pieces(path, 1 << 20, [&](std::string_view piece) { context.update(piece.data(), piece.size()); });
    return context.hex();
}

std::string uuid4_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a UUID");
    // Only the high four bits are fixed: 0xFF becomes 0x4F here.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex(bytes, sizeof bytes);
}

}  // namespace qv
