// One call of an edition's ENTRYPOINT: the record made zero-filled in a
// private block on the first call, a working copy for the call, the step of
// the selector, the result handed back, the copy written back.
#pragma once

#include <cstring>

#include "host/alerts.h"
#include "host/host_services.h"

// An edition's step for each selector, by number; null where the selector
// asks nothing of it. About, when null, shows the edition's about text alone.
template <typename Globals>
struct EditionSteps {
  void (*step[formatSelectorCount])(Globals& g);
};

// Steps that only tell the host the module needs no buffer of its own.
template <typename Globals>
void askNoData(Globals& g) {
  g.formatRecord->maxData = 0;
}

template <typename Globals>
void runEntry(int16_t selector, void* pluginParamBlock, intptr_t* data, int16_t* result,
              const EditionSteps<Globals>& steps) {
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
  if (selector < 0 || selector >= formatSelectorCount)
    g.result = formatBadParameters;
  else if (selector == formatSelectorAbout && !steps.step[selector])
    ShowAbout(reinterpret_cast<const AboutRecord*>(g.formatRecord));
  else if (steps.step[selector])
    steps.step[selector](g);
  *result = g.result;
  std::memcpy(*h, static_cast<const void*>(&g), sizeof g);
}
