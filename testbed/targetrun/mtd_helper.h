// The host helper of a target-built program under emulation: answers the
// requests that testbed/preload hands over (group-'M' ioctls and system call
// 405) until the program's end of the socket closes.
#pragma once

namespace testbed {

// Serves one SOCK_SEQPACKET socket; returns when the peer has gone.
void ServeTargetRequests(int sock);

}  // namespace testbed
