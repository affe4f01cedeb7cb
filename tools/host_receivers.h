// SPDX-License-Identifier: MIT
// Which receiver the plug-in opens. ExtIO has no way to name one and the plug-in opens the first
// receiver it can claim, so for --device this host claims every other receiver for the moment of
// OpenHW, and afterwards asks the receivers which one the plug-in holds.
#pragma once

#include "host_run.h"

// --list: every attached receiver with its serial, bus and address, on standard output. None
// attached is an answer (exit 0); a libusb failure is kExitReceiver.
int list_receivers(HostRun* run);
// Before OpenHW, with --device only: the chosen receiver is attached and free (else
// kExitReceiver naming the attached serials), and every other one is held in run->held.
int hold_other_receivers(HostRun* run);
// Right after OpenHW: gives the held receivers back, then records the serial and USB address of
// the receiver the plug-in opened (left empty when that cannot be told) and, with --emulate,
// which emulated receiver it claimed. With --device, a plug-in that holds another receiver than
// the chosen one is kExitReceiver.
int identify_receiver(HostRun* run);
// Gives back whatever run->held still holds (also when OpenHW failed).
void release_held_receivers(HostRun* run);
