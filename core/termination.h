// Termination requests (SIGTERM, SIGINT, SIGHUP) during a run.
//
// The updater never dies half-way through a step: the three signals are
// held from the run's start and taken where the run can stop cleanly.
// Before the first change to a device the run stops at once, a blocking
// wait (the boot partition's semaphore) included, and says that nothing was
// changed. From the first change on, a request is taken only where every
// device is whole (old or new), and the run then rolls back, or finishes
// when nothing is left to undo. Programs the run starts get the signal mask
// and dispositions the run was started with.
#pragma once

// Keeps the signal state the run was started with for the programs it
// starts, then holds the termination signals (the run's start); one the
// run was started ignoring stays ignored and is no request.
void UPDTHoldTermination(void);
// The first termination signal received so far (taken from the held ones),
// or 0. Once a signal was seen it is reported on every later call.
int UPDTTerminationSignal(void);
// Waits up to the given number of milliseconds for a termination signal;
// returns it (also one seen earlier) at once, or 0 when none came.
int UPDTWaitTermination(int milliseconds);
// Marks the first change to a device: from now on a blocking wait goes on
// through a request (UPDTTerminationEndsWait answers 0), which only the
// run's own points take.
void UPDTTerminationDeviceChanged(void);
// 1 once UPDTTerminationDeviceChanged was called, else 0.
int UPDTTerminationAnyDeviceChanged(void);
// For a blocking wait, asked between its tries: the signal of a pending
// request while nothing has been changed (the wait must end), else 0.
int UPDTTerminationEndsWait(void);
// The pending request's signal, logged once per run as "terminated by
// signal N: the update is stopped"; 0 (nothing logged) when none.
int UPDTTerminationTake(void);
// Says that the run stops before any change: "The update was stopped
// before any change: nothing was changed." in the system log and the
// update log.
void UPDTTerminationReportNothingChanged(void);
// Ends the process as the pending request's signal ends a process that
// does not hold it (its default disposition). Returns only when there is
// no request.
void UPDTTerminationEndBySignal(void);
