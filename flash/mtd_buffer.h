// The MTD driver buffer of the appliance's kernel.
#pragma once

// Its own system call.
constexpr long UPDT_SYSCALL_MTD_BUFFER = 405;
// Switches the buffer on (1) or off (0); 0, or -1 with errno.
int UPDTMtdDriverBuffer(int on);
