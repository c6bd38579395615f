// A line's worker: the process that polls one serial line for the gateway. The driver's log
// channel has one logger per process, and a poll is named from its own log lines, so each
// line's driver object lives in a process of its own: its lines are its own, and a fault in
// one line's driver cannot stop the others. The worker reads its line's settings from
// standard input, opens the line (again and again, backing off from 1 s to 30 s, while it
// will not open), polls its meters round after round as 'kt58 read' polls one (with the
// line's silence between frames, and failing meters backing off), and sends each poll with
// the driver's log lines of it, and each change of the line, as frames on standard output
// (worker_wire.h). Its standard error is the gateway's, for the worker's own failures.
// SIGTERM, SIGINT, SIGHUP or the end of standard input stops it after the poll under way: the
// port is closed and the driver object released. The worker sleeps between polls until its
// next poll or a stop, never in slices.
#pragma once

namespace gateway {

// RunLineWorker: the worker's whole run; its exit code.
int RunLineWorker();

}  // namespace gateway
