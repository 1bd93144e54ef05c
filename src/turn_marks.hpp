// Where an input's turn is kept, in one place for readint and its tests.
#pragma once

#include <sys/types.h>

// readint on one pipe or socket line up by locking bytes of the input for
// reading, which only a reader of the input can do, far beyond any offset
// that such an input could mean. A readint choosing its place locks the
// first byte of the first range; its place in line is a byte of the second,
// after every place taken before it.
inline constexpr off_t turn_entering = off_t{1} << 62;
inline constexpr off_t turn_places = turn_entering + (off_t{1} << 40);
inline constexpr off_t turn_end = (off_t{1} << 62) + ((off_t{1} << 62) - 1); // the largest offset
