// The lock that makes readint on one pipe or socket take turns, so that no
// two look at the same bytes. It keeps out only other readint; what readint
// takes is checked whatever the lock (see take_checked).
#pragma once

// Waits for the turn on the input fd: a listening socket bound to an
// abstract name made from the input's device and inode, which readint of
// any user can take, in the same network namespace. It leaves no file, and
// is waited for only while its holder is one that could as well keep the
// input from us: a process that has it open, or root. Returns the socket,
// or -1 where the turn cannot be had.
int take_turn(int fd);

// Ends a turn take_turn gave, if it gave one, and forgets it.
void end_turn(int& turn);
