// Lastread pointers: the user id of every lastread record of every message base, from the
// user's record number in "users.dat" to the user's permanent index.
#pragma once

namespace upgrade {

// Rewrites every ".jlr" file named by "mbases.dat" in place. Prints its title and "DONE", or a
// failure message naming the file and returns false when a file that exists cannot be opened,
// read or written (the files are then partly converted: the driver restores them).
bool UpdateMessagePointers110();

}  // namespace upgrade
