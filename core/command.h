// Running command lines through the shell, and mounting the installed
// system's root partition and volumes.
#pragma once
#include <cstddef>

// Runs command through the shell (OLIBCProcShell). Returns its exit
// status, 128 plus the signal that ended it, or -1 when no shell could be
// started or waited for. Logs nothing.
int UPDTShellStatus(const char *command);
// Runs command through the shell and judges it: 0 when it exited with 0;
// -1 for a null command (not logged) and for anything else, then logged
// once as "failed to execute cmd=[...], ret = N" with the status
// UPDTShellStatus gives (so a command ended by a signal is a failure).
int UPDTExecute(const char *command);
// Runs "/bin/umount -f <directory>" through the shell. Returns umount's
// status as UPDTShellStatus gives it; -1 (logged) when the line does not
// fit its 1024 bytes. Callers may ignore it.
int UPDTUmount(const char *directory);
// Writes text as one shell word into buffer: unchanged when it holds only
// characters the shell takes literally, else in single quotes. Returns its
// length, or -1 (buffer emptied) when it does not fit.
int UPDTShellWord(char *buffer, size_t size, const char *text);
// Creates directory ("/bin/mkdir -p") and mounts device on it ("/bin/mount"),
// both through the shell, unless device is mounted there already (logged,
// 0). Returns 0, or a positive number: the failed tool's exit status (255
// when no shell ran, 1 when a line does not fit); each failure is logged.
int UPDTMountRootPartition(const char *device, const char *directory);
// As UPDTMountRootPartition for a volume, with "-t ubifs" when fUbi is set.
int UPDTMountVolume(const char *volume, const char *directory, int fUbi);
