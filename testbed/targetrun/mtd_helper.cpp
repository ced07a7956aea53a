#include "mtd_helper.h"

#include <endian.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lib/unique_fd.h"
#include "testbed/preload/fd_passing.h"
#include "testbed/preload/helper_protocol.h"

namespace testbed {

namespace h = helper;

namespace {

// Request numbers of the 32-bit PowerPC target: 8 bits of number, 8 of
// group, 13 of argument size, 3 of direction (none 1, read 2, write 4).
struct TargetRequest {
    uint32_t dir, size, group, nr;
};
TargetRequest Decode(uint32_t number)
{
    return {number >> 29, (number >> 16) & 0x1FFF, (number >> 8) & 0xFF, number & 0xFF};
}
constexpr uint32_t kTargetRead = 2, kTargetWrite = 4;

// The target's words are big-endian.
uint32_t Word(const unsigned char *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return be32toh(w);
}
void PutWord(unsigned char *p, uint32_t v)
{
    v = htobe32(v);
    memcpy(p, &v, 4);
}

struct Outcome {
    int32_t result = -1;
    int32_t error = 0;
    uint32_t size = 0;
    unsigned char out[64];
};

Outcome Fail(int err)
{
    Outcome o;
    o.error = err;
    return o;
}

// One group-'M' request on the program's descriptor, as the target's kernel
// would take it.
Outcome MtdRequest(int fd, uint32_t number, const unsigned char *arg, uint32_t argSize)
{
    const TargetRequest t = Decode(number);
    Outcome o;
    auto done = [&](int rc) {
        o.result = rc;
        o.error = rc < 0 ? errno : 0;
        return o;
    };
    // MEMGETINFO: the record comes back in the target's layout (the same
    // offsets, words big-endian).
    if (t.dir == kTargetRead && t.nr == 1 && t.size == 32) {
        mtd_info_user info;
        memset(&info, 0, sizeof info);
        if (done(ioctl(fd, MEMGETINFO, &info)).result < 0) return o;
        static_assert(offsetof(mtd_info_user, flags) == 4 && offsetof(mtd_info_user, oobsize) == 20);
        memset(o.out, 0, 32);
        o.out[0] = info.type;
        PutWord(o.out + 4, info.flags);
        PutWord(o.out + 8, info.size);
        PutWord(o.out + 12, info.erasesize);
        PutWord(o.out + 16, info.writesize);
        PutWord(o.out + 20, info.oobsize);
        o.size = 32;
        return o;
    }
    if (t.dir != kTargetWrite || argSize != t.size) return Fail(ENOTTY);
    // MEMERASE, MEMLOCK, MEMUNLOCK: erase_info_user {start, length}.
    if ((t.nr == 2 || t.nr == 5 || t.nr == 6) && t.size == 8) {
        erase_info_user r = {Word(arg), Word(arg + 4)};
        unsigned long host = t.nr == 2 ? MEMERASE : t.nr == 5 ? MEMLOCK : MEMUNLOCK;
        return done(ioctl(fd, host, &r));
    }
    // MEMGETBADBLOCK, MEMSETBADBLOCK: a 64-bit offset; the answer (1: bad)
    // is the request's result.
    if ((t.nr == 11 || t.nr == 12) && t.size == 8) {
        uint64_t w;
        memcpy(&w, arg, 8);
        loff_t offset = static_cast<loff_t>(be64toh(w));
        return done(ioctl(fd, t.nr == 11 ? MEMGETBADBLOCK : MEMSETBADBLOCK, &offset));
    }
    // The appliance driver's partition-range and FIS-entry requests: the
    // record goes on as the program wrote it; the flash emulator reads its
    // words in the chip's byte order, as the driver does.
    if ((t.nr == 0x16 && t.size == 8) || (t.nr == 0x17 && t.size == 28)) {
        unsigned char copy[28];
        memcpy(copy, arg, t.size);
        return done(ioctl(fd, _IOC(_IOC_WRITE, 'M', t.nr, t.size), copy));
    }
    return Fail(ENOTTY);
}

bool Reply(int sock, const Outcome &o)
{
    unsigned char buf[sizeof(h::ReplyHeader) + sizeof o.out];
    h::ReplyHeader rp = {static_cast<int32_t>(htobe32(static_cast<uint32_t>(o.result))),
                         static_cast<int32_t>(htobe32(static_cast<uint32_t>(o.error))), htobe32(o.size)};
    memcpy(buf, &rp, sizeof rp);
    memcpy(buf + sizeof rp, o.out, o.size);
    return send(sock, buf, sizeof rp + o.size, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof rp + o.size);
}

}  // namespace

void ServeTargetRequests(int sock)
{
    static unsigned char buf[sizeof(h::RequestHeader) + h::kMaxArgument];
    for (;;) {
        int got = -1;
        const ssize_t n = ReceiveWithFd(sock, buf, sizeof buf, &got);
        UniqueFd fd(got);
        if (n <= 0) return;  // the program has ended
        h::RequestHeader rq;
        if (n < static_cast<ssize_t>(sizeof rq)) return;
        memcpy(&rq, buf, sizeof rq);
        const uint32_t kind = be32toh(rq.kind), number = be32toh(rq.number), size = be32toh(rq.size);
        if (be32toh(rq.magic) != h::kMagic || size != n - sizeof rq) return;
        const unsigned char *arg = buf + sizeof rq;
        Outcome o;
        if (kind == h::kKindIoctl && fd) {
            o = MtdRequest(fd.get(), number, arg, size);
        } else if (kind == h::kKindSyscall && size == 4) {
            // Made here, under the filters of the run, which decide its result.
            long r = syscall(static_cast<long>(number), static_cast<long>(static_cast<int32_t>(Word(arg))));
            o.result = static_cast<int32_t>(r);
            o.error = r < 0 ? errno : 0;
        } else {
            o = Fail(EINVAL);
        }
        // Our copy of the descriptor goes before the answer: when the program
        // closes its own, the device is closed, as without us.
        fd.reset();
        if (!Reply(sock, o)) return;
    }
}

}  // namespace testbed
