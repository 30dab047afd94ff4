// One call of an edition's ENTRYPOINT: the record made zero-filled in a
// private block on the first call, a working copy for the call, the step of
// the selector, the result handed back, the copy written back.
#pragma once

#include <cstring>

#include "host/host_services.h"

template <typename Globals>
void runEntry(int16_t selector, void* pluginParamBlock, intptr_t* data, int16_t* result,
              void (*dispatch)(int16_t selector, Globals& g)) {
  if (*data == 0) {
    Handle h = NewPrivateHandle(sizeof(Globals));
    if (!h) {
      *result = memFullErr;
      return;
    }
    *data = reinterpret_cast<intptr_t>(h);
  }
  Handle h = reinterpret_cast<Handle>(*data);
  Globals g;
  std::memcpy(static_cast<void*>(&g), *h, sizeof g);
  g.formatRecord = static_cast<FormatRecord*>(pluginParamBlock);
  g.result = noErr;
  dispatch(selector, g);
  *result = g.result;
  std::memcpy(*h, static_cast<const void*>(&g), sizeof g);
}
