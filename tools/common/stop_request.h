// Stop requests for the long-running subcommands: the first Ctrl-C (and SIGTERM and SIGHUP on
// POSIX) asks the command to finish cleanly after the step under way instead of ending the
// process; a second one ends the process at once with exit code 130, as a shell reports SIGINT.
#pragma once

// kInterruptedExit: the exit code of a second Ctrl-C.
constexpr int kInterruptedExit = 130;

// InstallStopRequestHandler: from now on the first Ctrl-C prints notice (one line, on stderr)
// and sets the request; blocking waits of the command end early (POSIX) or within their
// time-out (Windows). notice must outlive the command. secondQuits false: a second request
// changes nothing (a process whose parent stops it in its own time).
void InstallStopRequestHandler(const char* notice, bool secondQuits = true);

// WaitForStopRequest: sleeps until a stop is requested or milliseconds have passed (negative:
// no limit); whether a stop was requested. Nothing wakes the thread before either.
bool WaitForStopRequest(long long milliseconds);

// SetQuitCleanup: cleanup runs when a second Ctrl-C ends the process; it may use only what a
// signal handler may (POSIX: unlink, rmdir). Null for none.
void SetQuitCleanup(void (*cleanup)());

// StopRequested: true once a stop was asked for.
bool StopRequested();
