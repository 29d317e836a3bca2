#pragma once

namespace kalvoio::engine {

// A pause point, for the tests that stop a process at a known instant:
// KALVOIO_TEST_PAUSE=POINT (or POINT:N) stops the process
// (platform::stop_for_test) the first (the Nth) time it comes to POINT,
// until the test lets it go on; nothing when unset (read once a process).
// The points: on a server "open" (the start of every open), "change" (the
// start of a write, rewrite or delete), "commit" (a record-sequential
// replacement about to commit); of a copy, backup or restore copy-file (a
// destination file about to be made), copy-records (every 4096 records
// written), copy-order (the pass that reads the copy back and compares
// every key's order, and every 4096 records of it), copy-check (the last
// check done, the file about to be marked complete), copy-place (a copy
// about to be put in place); backup-file, backup-records, backup-check,
// backup-place; restore-file, restore-place.
void test_pause(const char* point);

}  // namespace kalvoio::engine
