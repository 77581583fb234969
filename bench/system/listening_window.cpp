// The reference for the finder's CPU share under lone datagrams: the least a
// Qt Widgets window costs that takes in every datagram on port 9021 itself,
// on its window thread (a socket notifier and recvmmsg), and does nothing
// with it; no receive thread, no hand-off, no intake, no refresh.
#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/owned_fd.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const kx::OwnedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9021);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        std::fprintf(stderr, "listening_window: port 9021: %s\n", std::strerror(errno));
        return 1;
    }
    constexpr unsigned kBatch = 64, kSize = 8192;
    std::vector<unsigned char> buffers(kBatch * kSize);
    std::vector<iovec> parts(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        parts[i] = {buffers.data() + i * kSize, kSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    QSocketNotifier readable(socket.get(), QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        // Nothing waiting (EAGAIN) or a failure: either way the notifier
        // fires again when there is something to read.
        ::recvmmsg(socket.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    });

    QWidget window;
    window.setWindowTitle(QStringLiteral("listening window"));
    window.setFixedSize(564, 309);
    window.show();
    return app.exec();
}
