// The messages between the preloaded library (inside the emulated program)
// and the host helper of testbed/targetrun. One request and one reply per
// call, each a single datagram of a SOCK_SEQPACKET pair; every header word is
// big-endian on the wire, so both sides say which order they mean.
//
// Request: magic, kind, number, argument size, then the argument bytes as
// the program holds them (unchanged). An ioctl request carries the program's
// descriptor as SCM_RIGHTS. Reply: result, errno, size of the bytes that
// follow (what a reading request hands back, in the program's layout).
#pragma once

#include <cstdint>

namespace testbed::helper {

constexpr uint32_t kMagic = 0x54425048;  // "TBPH"
constexpr uint32_t kKindIoctl = 1;       // number: the target's request number
constexpr uint32_t kKindSyscall = 2;     // number: the system call; argument: its first argument, 4 bytes
constexpr uint32_t kMaxArgument = 8192;  // 13 bits of argument size in a request number

struct RequestHeader {
    uint32_t magic, kind, number, size;
};
struct ReplyHeader {
    int32_t result, error;
    uint32_t size;
};

// The environment variable through which the helper's descriptor reaches the
// library; the library removes it (and LD_PRELOAD) at start.
constexpr const char kFdVariable[] = "TESTBED_HELPER_FD";

}  // namespace testbed::helper
