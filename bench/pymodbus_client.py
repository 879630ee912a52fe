#!/usr/bin/python3
"""A pymodbus synchronous RTU client reading the three measurement registers
back to back for SECONDS; prints exchanges=N seconds=S.

usage: pymodbus_client.py DEVICE SECONDS
"""
import logging
import sys
import time

from pymodbus.client import ModbusSerialClient


def main():
    logging.disable(logging.CRITICAL)
    device, seconds = sys.argv[1], float(sys.argv[2])
    client = ModbusSerialClient(method="rtu", port=device, baudrate=19200, bytesize=8,
                                parity="N", stopbits=1, timeout=1)
    if not client.connect():
        sys.exit(2)
    exchanges = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        result = client.read_holding_registers(0, 3, slave=1)
        if result.isError() or result.registers != [10132, 2530, 5000]:
            sys.exit(1)
        exchanges += 1
    print(f"exchanges={exchanges} seconds={time.monotonic() - start:.3f}")
    client.close()


if __name__ == "__main__":
    main()
