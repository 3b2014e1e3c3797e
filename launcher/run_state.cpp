// The run's shared record (see run_state.h). The run sequence owns it: it
// fills the target directory, registers the handler and arms the clean-up.
#include "launcher/run_state.h"

run_state shared_run;
