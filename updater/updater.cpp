#include "updater/updater.h"

int UPDTMain(int, char **) { return 1; }
