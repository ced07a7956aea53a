/*
 * Progress reporting ignores its stage letter and value and always returns -1.
 */
#include "updater/updater.h"
int UPDTSetProgress(char, int) { return -1; }
