# SPDX-License-Identifier: MIT
"""The usb rig: an emulated USB adapter for the usb tests and make bench.

- ft232r_emulator.py: the FT232R (or another FTDI chip) at the kernel's
  USB interface, under umockdev; functional only, its packets crossing at
  once unless a timing is given.
- bus_model.py: the bus's timing in virtual time, the bench's clock (its
  hand-worked cases: bus_model_test.py); ftdi_packets.py: the packet
  layout that the two share; own_time.cpp: the server's own time, measured
  in its process, which the bus model can charge.
- rig.py: the server on the emulated chip over the usb or the d2xx link, a
  session's start and end (served()), the client at the chip's far end, and
  the helpers of the tests that drive it.
- fake_d2xx.cpp over far_end_libftdi.cpp: the fake driver library whose one
  device is the chip through libftdi1 (CMakeLists.txt builds it as
  libftd2xx.so), through which the d2xx link runs on the same chip.

A script imports the rig from the source tree's root:

    sys.path.insert(0, ROOT)
    from usb_rig import rig
"""
