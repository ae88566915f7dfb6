#pragma once
// A loopback client that writes exactly the bytes a test gives it and reads answers as they come, for
// tests of what a ready-made client never sends: slow, split, pipelined or malformed requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and header lines, as sent
    std::string body;
    std::optional<std::string> header(std::string_view lower_name) const {
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            std::size_t colon = head.find(':', at), end = head.find("\r\n", at);
            if (colon == std::string::npos || colon > end) continue;
            std::string name = head.substr(at, colon - at);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == lower_name) {
                std::size_t value = head.find_first_not_of(' ', colon + 1);
                return head.substr(value, end - value);
            }
        }
        return std::nullopt;
    }
};

class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next whole answer (its body by Content-Length), or none when the connection closes or
    // nothing complete arrives in time.
    std::optional<RawAnswer> answer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                RawAnswer a;
                a.head = buffer_.substr(0, end);
                a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
                std::size_t length = 0;
                if (auto l = a.header("content-length")) length = std::stoull(*l);
                if (buffer_.size() >= end + 4 + length) {
                    a.body = buffer_.substr(end + 4, length);
                    buffer_.erase(0, end + 4 + length);
                    return a;
                }
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Whether the server closed the connection (end of stream or reset) before `timeout`, with no
    // bytes left unread.
    bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return ended_ && buffer_.empty();
    }

    // Bytes received and not yet taken by answer().
    const std::string& unread() const { return buffer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string buffer_;

    // Reads what arrives before the deadline; false at the end of the stream or the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (ended_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
};

}  // namespace qv::test
