#!/usr/bin/python3
"""bench/hand_poller.py --line PORT=ADDR[,ADDR...] [--line ...] [--baud B] [--interval MS]
                      [--listen PORT]

The poller a site engineer writes by hand instead of running the gateway: pymodbus reads the
29 measurement registers of each meter, scales them as the meter's register table says, and
prometheus_client serves them on /metrics; one thread a serial line, a round of its meters
every MS ms (0: back to back). No MQTT. The benchmark counts its polls from
kt58_hand_polls_total and its CPU from /proc.
"""
import argparse
import threading
import time

from prometheus_client import Counter, Gauge, start_http_server
from pymodbus.client import ModbusSerialClient
from pymodbus.exceptions import ModbusException

# (key, decimals, signed, times CT), in register order 0-28.
REGISTERS = (
    [(f"phase_{p}_voltage", 1, True, False) for p in "abc"]
    + [(f"phase_{p}_current", 3, False, True) for p in "abc"]
    + [("zero_phase_current", 3, False, True)]
    + [(f"{w}_active_power", 3, False, True) for w in ("total", "phase_a", "phase_b", "phase_c")]
    + [(f"{w}_reactive_power", 3, True, True) for w in ("total", "phase_a", "phase_b", "phase_c")]
    + [(f"{w}_apparent_power", 3, False, True) for w in ("total", "phase_a", "phase_b", "phase_c")]
    + [(f"{w}_power_factor", 2, True, False) for w in ("total", "phase_a", "phase_b", "phase_c")]
    + [(f"line_voltage_{p}", 1, True, False) for p in "abc"]
    + [(f"phase_{p}_frequency", 2, True, False) for p in "abc"]
)
RATIO_REGISTER = 0x59

VALUE = Gauge("kt58_hand_value", "A measurement, scaled", ["line", "address", "key"])
POLLS = Counter("kt58_hand_polls", "Polls by result", ["line", "address", "result"])


def scaled(raw, decimals, signed, times_ct, ct):
    if signed and raw >= 0x8000:
        raw -= 0x10000
    value = raw / 10 ** decimals
    return value * ct if times_ct else value


def poll_meter(client, name, address, ct):
    """One poll of a meter; its CT ratio read first, once."""
    if address not in ct:
        reply = client.read_holding_registers(RATIO_REGISTER, 2, slave=address)
        if reply.isError():
            return False
        ct[address] = reply.registers[1]
    reply = client.read_holding_registers(0, len(REGISTERS), slave=address)
    if reply.isError():
        return False
    for (key, decimals, signed, times_ct), raw in zip(REGISTERS, reply.registers):
        VALUE.labels(name, address, key).set(scaled(raw, decimals, signed, times_ct, ct[address]))
    return True


def poll_line(name, port, addresses, baud, interval):
    client = ModbusSerialClient(port=port, baudrate=baud, bytesize=8, parity="N", stopbits=1,
                                timeout=1)
    client.connect()
    ct = {}
    next_round = time.monotonic()
    while True:
        for address in addresses:
            try:
                ok = poll_meter(client, name, address, ct)
            except ModbusException:
                ok = False
            POLLS.labels(name, address, "ok" if ok else "error").inc()
        next_round += interval / 1000
        time.sleep(max(0.0, next_round - time.monotonic()))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--line", action="append", required=True)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--interval", type=int, default=1000)
    parser.add_argument("--listen", type=int, default=9159)
    args = parser.parse_args()
    start_http_server(args.listen, addr="127.0.0.1")
    for index, line in enumerate(args.line):
        port, addresses = line.split("=")
        threading.Thread(target=poll_line, daemon=True,
                         args=(f"line{index}", port, [int(a) for a in addresses.split(",")],
                               args.baud, args.interval)).start()
    print("polling", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
