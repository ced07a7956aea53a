// Termination requests (SIGTERM, SIGINT, SIGHUP) during a run.
//
// The updater never dies half-way through a step: the three signals are
// held for the whole run and looked for at the points where the run can
// stop cleanly (before the flash stage, once it has ended, while the
// archive is unpacked, between the staged pieces). A request seen there
// ends the run through its normal failure path.
#pragma once
#include <csignal>

// Holds the termination signals from now on (the run's start).
void UPDTHoldTermination(void);
// The first termination signal received so far (taken from the held ones),
// or 0. Once a signal was seen it is reported on every later call.
int UPDTTerminationSignal(void);
// Waits up to the given number of milliseconds for a termination signal;
// returns it (also one seen earlier), or 0 when none came.
int UPDTWaitTermination(int milliseconds);
// For a child process before it runs a program: the signals as the run
// found them, so that the program can be stopped.
void UPDTReleaseTerminationInChild(void);
