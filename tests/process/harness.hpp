// The harness the process tests share, one file to each job:
//   patience.hpp      how long anything is waited for, and giving up
//   descriptors.hpp   descriptors, and reading and writing them with a limit
//   program.hpp       which readint runs, and how this machine starts it
//   spawn.hpp         starting readint with chosen streams, limits and user;
//                     other programs; helper processes of the test's own
//   watchdog.hpp      a started child, and the watchdog that waits for it
//   failing_call.hpp  a system call made to fail, by a seccomp filter
//   inputs.hpp        standard input of every kind: files, pipes, FIFOs,
//                     sockets, terminals
//   byte_locks.hpp    record locks the test takes itself
//   record_locks.hpp  everyone's record locks of a file, as the kernel shows them
//   scratch.hpp       files and folders of the test's own, which a kill
//                     leaves nothing of for long
//   abilities.hpp     what the machine and the user offer, and namespaces
//   proc.hpp          what /proc shows of a process
//   waits.hpp         waiting until readint waits where a test acts
//   tracing.hpp       holding readint before a call on standard input
//   loop_devices.hpp  a file made a block device
//   terminals.hpp     a pseudo-terminal
//   sharer.hpp        a lock left behind at an exec, with a sharer
//   crowds.hpp        judging a crowd of readers on one input
//   transcript.hpp    what readint writes
#pragma once

#include "abilities.hpp"
#include "byte_locks.hpp"
#include "crowds.hpp"
#include "descriptors.hpp"
#include "failing_call.hpp"
#include "inputs.hpp"
#include "loop_devices.hpp"
#include "patience.hpp"
#include "proc.hpp"
#include "program.hpp"
#include "record_locks.hpp"
#include "scratch.hpp"
#include "sharer.hpp"
#include "spawn.hpp"
#include "terminals.hpp"
#include "tracing.hpp"
#include "transcript.hpp"
#include "waits.hpp"
#include "watchdog.hpp"
