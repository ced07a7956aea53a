// Passing a descriptor with the bytes of one message over a Unix socket
// (SCM_RIGHTS): the preloaded library's requests to the host helper, the
// helper's reading of them, and the appliance's hand-over of its listener.
// Header only, on the C library alone, for the preloaded library's sake.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace testbed {

// Sends size bytes of data as one message, with fd attached unless it is
// negative, retrying interrupted sends. The bytes sent, or -1 (errno).
inline ssize_t SendWithFd(int sock, const void *data, size_t size, int fd)
{
    struct iovec iov = {const_cast<void *>(data), size};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Receives one message of at most size bytes into data, retrying
// interrupted receives. The first descriptor that came with it goes to *fd
// (close-on-exec; -1 when none came), any others are closed. The bytes
// received, 0 when the peer has gone, or -1 (errno).
inline ssize_t ReceiveWithFd(int sock, void *data, size_t size, int *fd)
{
    *fd = -1;
    struct iovec iov = {data, size};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (*fd < 0) *fd = got;
            else close(got);
        }
    }
    return n;
}

}  // namespace testbed
