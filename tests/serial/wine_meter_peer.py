#!/usr/bin/python3
"""The meter's side of the Wine port test: opens a pseudo-terminal, prints the slave's path,
answers the first 8-byte request with 63 bytes (0x40, 0x41, ...) in two parts, stays silent
after every later request, and prints each request it saw as "request XX XX ...". The request
"WAKE-UP!" is answered with the one byte 0xA5 a third of a second later, and "BURST-63" with
63 bytes (0x80, 0x81, ...) in one write a tenth of a second later, and "BURST100" with 100
bytes (0x00, 0x01, ...) in one write a tenth of a second later, for the probe's waits.
It ends after the given number of seconds or when its standard input closes."""
import os
import select
import sys
import time
import tty

# WAKE_UP: the request the peer answers with one late byte, and how late.
WAKE_UP = b"WAKE-UP!"
WAKE_UP_DELAY = 0.33
# BURST: the request the peer answers with 63 bytes in one write, and how late.
BURST = b"BURST-63"
BURST_DELAY = 0.1
# LONG_BURST: the request the peer answers with 100 bytes in one write.
LONG_BURST = b"BURST100"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    print("slave " + os.ttyname(slave), flush=True)
    end = time.monotonic() + seconds
    pending = b""
    answered = 0
    while time.monotonic() < end:
        ready, _, _ = select.select([master, sys.stdin], [], [], 0.05)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
        if master not in ready:
            continue
        try:
            pending += os.read(master, 256)
        except OSError:
            time.sleep(0.01)
            continue
        while len(pending) >= 8:
            request, pending = pending[:8], pending[8:]
            print("request " + " ".join("%02X" % b for b in request), flush=True)
            if request == WAKE_UP:
                time.sleep(WAKE_UP_DELAY)
                os.write(master, b"\xA5")
                continue
            if request == LONG_BURST:
                time.sleep(BURST_DELAY)
                os.write(master, bytes(range(100)))
                continue
            if request == BURST:
                time.sleep(BURST_DELAY)
                os.write(master, bytes(0x80 + i for i in range(63)))
                continue
            if answered == 0:
                reply = bytes(0x40 + i for i in range(63))
                os.write(master, reply[:30])
                time.sleep(0.02)
                os.write(master, reply[30:])
            answered += 1
    os.close(slave)
    os.close(master)


if __name__ == "__main__":
    main()
