// The MTD driver buffer of the appliance's kernel, switched by its own
// system call. A kernel without the call answers ENOSYS.
#include <unistd.h>
#include <sys/syscall.h>

#include "flash/mtd_buffer.h"

int UPDTMtdDriverBuffer(int on) { return static_cast<int>(syscall(UPDT_SYSCALL_MTD_BUFFER, on)); }
