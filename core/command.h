// Running command lines through the shell, and mounting the installed
// system's root partition and volumes.
#pragma once
#include <cstddef>

int UPDTExecute(const char *command);
int UPDTUmount(const char *directory);
// Writes text as one shell word into buffer: unchanged when it holds only
// characters the shell takes literally, else in single quotes. Returns its
// length, or -1 (buffer emptied) when it does not fit.
int UPDTShellWord(char *buffer, size_t size, const char *text);
int UPDTMountRootPartition(const char *device, const char *directory);
int UPDTMountVolume(const char *volume, const char *directory, int fUbi);
