// ENTRYPOINT of the main edition: the record in its private block, one
// working copy per call, and the dispatch of the host's selectors.
#include "entry/entry_export.h"
#include "entry/run_entry.h"
#include "entry/globals.h"
#include "host/alerts.h"

namespace {

void dispatch(int16_t selector, PluginGlobals& g) {
  switch (selector) {
    case formatSelectorAbout:
      ShowAbout(reinterpret_cast<const AboutRecord*>(g.formatRecord));
      break;
    case formatSelectorReadPrepare: ReadPrepare(g); break;
    case formatSelectorReadStart: ReadStart(g); break;
    case formatSelectorReadContinue: ReadContinue(g); break;
    case formatSelectorReadFinish: ReadFinish(g); break;
    case formatSelectorOptionsPrepare: g.formatRecord->maxData = 0; break;
    case formatSelectorOptionsStart: OptionsStart(g); break;
    case formatSelectorEstimateStart: EstimateStart(g); break;
    case formatSelectorWritePrepare: WritePrepare(g); break;
    case formatSelectorWriteStart: WriteStart(g); break;
    case formatSelectorWriteFinish: WriteFinish(g); break;
    case formatSelectorFilterFile: FilterFile(g); break;
    case formatSelectorOptionsContinue:
    case formatSelectorOptionsFinish:
    case formatSelectorEstimatePrepare:
    case formatSelectorEstimateContinue:
    case formatSelectorEstimateFinish:
    case formatSelectorWriteContinue:
      break;
    default:
      g.result = formatBadParameters;
      break;
  }
}

}  // namespace

STARVANE_EXPORT void HOSTAPI ENTRYPOINT(int16_t selector, void* pluginParamBlock, intptr_t* data,
                                        int16_t* result) {
  runEntry<PluginGlobals>(selector, pluginParamBlock, data, result, dispatch);
}
