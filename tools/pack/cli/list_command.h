// The list command: what a launcher or a payload block carries.
#pragma once

#include "tools/pack/cli/options.h"

int command_list(const options &o);
