// A line's worker: the process that polls one serial line for the gateway. The driver's log
// channel has one logger per process, and a poll is named from its own log lines, so each
// line's driver object lives in a process of its own: its lines are its own, and a fault in
// one line's driver cannot stop the others. The worker reads its line's settings from
// standard input, opens the line (again and again, backing off from 1 s to 30 s, while it
// will not open), polls its meters in turn round after round exactly as 'kt58 read' polls
// one, and writes each poll to standard output; the driver's log lines go to standard error
// as 'kt58 read --log' prints them. SIGTERM, or the end of standard input, stops it after the
// poll under way: the port is closed and the driver object released.
#pragma once

namespace serve {

// RunLineWorker: the worker's whole run; its exit code.
int RunLineWorker();

}  // namespace serve
