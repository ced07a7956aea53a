// The update driver: the whole run.
#pragma once

// argv as given to the program. Returns the exit status.
int UPDTMain(int argc, char **argv);
