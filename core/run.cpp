// The state every stage of a run shares.
#include "core/run.h"

char gszVolumePath[32];
char gszUpdateDir[256];
int gfNetworkInstall;
int gfSupportUbifs;
int gfSupportEmmc;
int gfGroupUpdate;
