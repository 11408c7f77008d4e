// Waiting for a person's input while holding: the viewer's pause. Where the
// system enforces the holds through processes that the holder watches
// (Linux: its answering process, or the hold service's connection), the
// wait sees to them meanwhile, so that a stopped answering process leaves
// no opener waiting; elsewhere it returns at once and the read that
// follows waits as ever.
#pragma once

namespace fileaccess {

// Returns once `fd` has something to read or has ended, so that a read
// of it returns at once. A read of a terminal that would stop a
// background program (SIGTTIN) stops it here too. Never reads any input.
void wait_for_input(int fd);

}  // namespace fileaccess
