// Scripting parameters: the module declares two boolean keys but acts on
// none; it walks the descriptor, closes and disposes of it, and passes on the
// host's errors other than a missing parameter.
#pragma once

#include "entry/core.h"

bool DescriptorSuiteUsable(const PIDescriptorParameters* params);

// Answers whether the host asks for the module's dialog (true when the
// descriptor suite is unusable); may set g.result.
bool ReadDescriptorParams(PluginCore& g);
