#!/usr/bin/python3
"""pymodbus' own Modbus TCP client, which checks each reply's transaction id
itself, reading the three measurement registers of UNIT COUNT times back to
back; prints ok=N wrong=N failed=N (wrong: a reply that is not the unit's
values, failed: an error or an exception).

usage: pymodbus_tcp_reads.py PORT UNIT COUNT [PRESSURE]
"""
import logging
import sys

from pymodbus.client import ModbusTcpClient


def main():
    logging.disable(logging.CRITICAL)
    port, unit, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    pressure = int(sys.argv[4]) if len(sys.argv) > 4 else 10132
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        sys.exit(2)
    ok = wrong = failed = 0
    for _ in range(count):
        result = client.read_holding_registers(0, 3, slave=unit)
        if result.isError():
            failed += 1
        elif result.registers[0] != pressure:
            wrong += 1
        else:
            ok += 1
    client.close()
    print(f"ok={ok} wrong={wrong} failed={failed}")


if __name__ == "__main__":
    main()
