#include "core/files.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <algorithm>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace qv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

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
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    explicit DigestContext(const EVP_MD* type) {
        if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1)
            throw std::runtime_error("digest initialisation failed");
    }
    void update(const void* data, std::size_t n) {
        if (EVP_DigestUpdate(context.get(), data, n) != 1) throw std::runtime_error("digest update failed");
    }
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

// Writes the whole buffer and forces it to the disk, so that the rename that follows can never
// publish a file whose content is still only in the page cache.
void write_durably(const fs::path& path, std::string_view bytes) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot create file", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot flush file", path, error);
    }
    if (::close(fd) != 0) fail("cannot close file", path, errno);
#else
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create file", path, EIO);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail("cannot write file", path, EIO);
#endif
}

}  // namespace

std::string read_file(const fs::path& path) {
    // A folder opens as a stream on Linux and reports a nonsense size: refuse it by name.
    std::error_code error;
    if (fs::is_directory(path, error)) fail("cannot read a folder as a file", path, EISDIR);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open file", path, errno ? errno : ENOENT);
    std::string bytes;
    const auto size = fs::file_size(path, error);
    if (!error) bytes.reserve(static_cast<std::size_t>(size));
    // Read to the end rather than trusting the size, which may change or be unknown (pipes, /proc).
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) fail("cannot read file", path, EIO);
    return bytes;
}

fs::path replaced_extension(const fs::path& target, const std::string& extension) {
    fs::path temporary = target;
    temporary.replace_extension(extension);
    return temporary;
}

fs::path appended_extension(const fs::path& target, const std::string& extension) {
    fs::path temporary = target;
    temporary += extension;
    return temporary;
}

void write_atomic(const fs::path& target, std::string_view bytes) {
    write_atomic(target, bytes, replaced_extension(target, ".tmp"));
}

void write_atomic(const fs::path& target, std::string_view bytes, const fs::path& temporary) {
    try {
        write_durably(temporary, bytes);
        // rename replaces the target in one step on POSIX (and with MoveFileEx on Windows).
        fs::rename(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

namespace {

// Writes all of `bytes` to an open descriptor, closing it in every case.
void write_all(int fd, const fs::path& path, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 30)));
#else
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            fail("cannot write file", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
#ifdef _WIN32
    if (::_close(fd) != 0) fail("cannot close file", path, errno);
#else
    if (::close(fd) != 0) fail("cannot close file", path, errno);
#endif
}

int open_for_writing(const fs::path& path, bool exclusive) {
#ifdef _WIN32
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    return ::open(path.c_str(), flags, 0666);
#endif
}

}  // namespace

bool write_new_file(const fs::path& path, std::string_view bytes) {
    const int fd = open_for_writing(path, true);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fail("cannot create file", path, errno);
    }
    write_all(fd, path, bytes);
    return true;
}

void write_file(const fs::path& path, std::string_view bytes) {
    const int fd = open_for_writing(path, false);
    if (fd < 0) fail("cannot create file", path, errno);
    write_all(fd, path, bytes);
}

std::string os_error_text(const fs::filesystem_error& error) {
    std::string text = "[Errno " + std::to_string(error.code().value()) + "] " + error.code().message();
    if (!error.path1().empty()) {
        std::u8string path = error.path1().u8string();
        text += ": '" + std::string(path.begin(), path.end()) + "'";
    }
    return text;
}

std::string sha1_hex(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string sha256_file_hex(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) fail("cannot read a folder as a file", path, EISDIR);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open file", path, errno ? errno : ENOENT);
    DigestContext context(EVP_sha256());
    std::string buffer(1 << 20, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize n = in.gcount();
        if (n > 0) context.update(buffer.data(), static_cast<std::size_t>(n));
    }
    if (in.bad()) fail("cannot read file", path, EIO);
    return context.hex();
}

std::string uuid4_hex() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a UUID");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex(bytes, sizeof bytes);
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace qv
