// The walk's decoding thread on Windows: a thread of its own, and the wait
// and wake between it and the writes through a slim reader/writer lock and a
// condition variable, which stay inside the process (under Wine a wait on a
// kernel object is a round trip to its server).
#pragma once

#include "payload/extraction.h"

extern const walk_threads decode_thread;
