#!/usr/bin/python3
"""A Modbus RTU server from pymodbus, laid out like the sensor: registers 0-2
hold the measurements in hundredths, 4-6 the calibration values, and the
write registers 0x0A04-0x0A06 are the same three calibration values.

usage: pymodbus_server.py DEVICE [BAUD]
       pymodbus_server.py tcp:PORT          Modbus TCP (the socket framer) on 127.0.0.1
       pymodbus_server.py rtuovertcp:PORT   RTU frames over TCP (the RTU framer)
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

CALIBRATION_WRITE = 0x0A04
CALIBRATION_READ = 4


class SensorBlock(ModbusSequentialDataBlock):
    """Holding registers in which 0x0A04-0x0A06 alias registers 4-6."""

    @staticmethod
    def _alias(address, count):
        if CALIBRATION_WRITE <= address < CALIBRATION_WRITE + 3:
            return address - CALIBRATION_WRITE + CALIBRATION_READ
        return address

    def validate(self, address, count=1):
        return super().validate(self._alias(address, count), count)

    def getValues(self, address, count=1):
        return super().getValues(self._alias(address, count), count)

    def setValues(self, address, values):
        super().setValues(self._alias(address, 1), values)
        print("write", address, values, flush=True)


def main():
    device = sys.argv[1]
    values = [0] * 32
    values[0:3] = [10132, 2530, 5000]
    values[4:7] = [1000, 1000, 1000]
    block = SensorBlock(0, values)
    slave = ModbusSlaveContext(hr=block, ir=block, zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    logging.basicConfig(level=logging.WARNING)
    scheme, _, port = device.partition(":")
    if scheme in ("tcp", "rtuovertcp") and port.isdigit():
        framer = ModbusSocketFramer if scheme == "tcp" else ModbusRtuFramer
        # A client closing its connection is logged as an error; it is none here.
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        print("serving", device, flush=True)
        StartTcpServer(context=context, framer=framer, address=("127.0.0.1", int(port)),
                       allow_reuse_address=True)
        return
    baud = int(sys.argv[2]) if len(sys.argv) > 2 else 19200
    print("serving", device, flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=device,
                      baudrate=baud, bytesize=8, parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
