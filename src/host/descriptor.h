// Scripting parameters: the module declares its keys in the terminology and
// acts on those an open may name (which image, which planes); it walks the
// descriptor, takes their values, closes and disposes of it, and passes on
// the host's errors other than a missing parameter. Other keys are passed by.
#pragma once

#include "fits/hdu_choice.h"
#include "hostapi/hostapi.h"

bool DescriptorSuiteUsable(const PIDescriptorParameters* params);

// Walks and closes the host's descriptor, filling `request` with the keys
// 'HDU ', 'EXTN', 'EXTV', 'plns' and 'fl32' it holds (the request is cleared first);
// answers the host's error, if any.
OSErr ReadDescriptorParams(FormatRecord* fr, ImageRequest* request);
