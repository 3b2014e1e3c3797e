// The child host's record as the build links it: the magic, every other
// field zero until a parent fills them in the copy it writes. Alone in this
// file so that no code that reads the record is compiled beside its initial
// values, which the compiler could fold into the reads.
#include "launcher/child_host_slot.h"

extern "C" const child_host_slot child_host_record = CHILD_HOST_SLOT_PREBUILT;
