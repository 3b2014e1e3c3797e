// The commands that write a launcher or a payload block.
#pragma once

#include "tools/pack/cli/options.h"

int command_build(const options &o);
int command_block(const options &o);
int command_embed(const options &o);
