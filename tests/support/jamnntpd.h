// jamnntpd, a jamlib peer, serving one JAM base on 127.0.0.1 for a test, and
// a minimal NNTP client to read it back. The server runs in its own process
// group and is stopped with it when the object goes.
//
// jamnntpd 1.3 on amd64 steps through ".jdx" as if its records were 16 bytes
// long: it serves every second message (article n is message 2n-1) and shows
// a one-message base as empty.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace qordep::test {


class Jamnntpd {
public:
    // Serves `base` (a path without extension) as group `group`; its
    // configuration and log go into `dir`. `access`: the read and the post
    // access groups of 127.0.0.1 ("A A" lets it post).
    Jamnntpd(const std::string& dir, const std::string& group, const std::string& base,
             const std::string& access = "A -") {
        write(dir + "/groups", group + " A 2:5020/1 " + base + "\n");
        write(dir + "/allow", "127.0.0.1 " + access + "\n");
        write(dir + "/users", "");
        write(dir + "/xlat", "read LATIN-1 iso-8859-1\npost iso-8859-1 LATIN-1\n");
        port_ = free_port();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // its connection handlers are stopped with it
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            const std::string p = std::to_string(port_);
            const std::string g = dir + "/groups", a = dir + "/allow", u = dir + "/users",
                              x = dir + "/xlat", l = dir + "/nntp.log";
            ::execlp("jamnntpd", "jamnntpd", "-p", p.c_str(), "-g", g.c_str(), "-a", a.c_str(),
                     "-u", u.c_str(), "-x", x.c_str(), "-l", l.c_str(), "-noecholog",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Jamnntpd() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Jamnntpd(const Jamnntpd&) = delete;
    Jamnntpd& operator=(const Jamnntpd&) = delete;

    // Connects and returns the greeting ("" when the server never answered).
    std::string connect() {
        if (pid_ <= 0) return "";
        // The server is ready when it accepts: retried until then, or until
        // it has ended.
        while (fd_ < 0) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
                break;
            }
            ::close(fd);
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fd_ < 0 ? std::string() : command("", false);
    }

    // Sends a command and reads the reply; a multi-line reply up to the line
    // with a single dot.
    std::string command(const std::string& line, bool multiline) {
        if (fd_ < 0) return "";
        if (!line.empty()) {
            std::string text = line + "\r\n";
            if (::write(fd_, text.data(), text.size()) < 0) return "";
        }
        std::string reply;
        char buf[4096];
        for (;;) {
            bool done = multiline ? (reply.find("\r\n.\r\n") != std::string::npos ||
                                     (reply.size() >= 3 && reply[0] != '2' &&
                                      reply.find("\r\n") != std::string::npos))
                                  : reply.find("\r\n") != std::string::npos;
            if (done) return reply;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return reply;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int fd_ = -1;
};

}  // namespace qordep::test
