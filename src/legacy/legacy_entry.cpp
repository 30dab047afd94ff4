// ENTRYPOINT of the legacy edition: the record (with the held header) in its
// private block, one working copy per call, and the dispatch of the selectors.
#include "entry/entry_export.h"
#include "entry/run_entry.h"
#include "host/alerts.h"
#include "legacy/legacy.h"

namespace legacy {
namespace {

void dispatch(int16_t selector, PluginGlobals& g) {
  switch (selector) {
    case formatSelectorAbout:
      ShowAbout(reinterpret_cast<const AboutRecord*>(g.formatRecord));
      break;
    case formatSelectorReadPrepare: ReadPrepare(g); break;
    case formatSelectorReadStart: ReadStart(g); break;
    case formatSelectorReadContinue: ReadContinue(g); break;
    case formatSelectorOptionsPrepare:
    case formatSelectorWritePrepare:
      g.formatRecord->maxData = 0;
      break;
    case formatSelectorOptionsStart: OptionsStart(g); break;
    case formatSelectorEstimateStart: EstimateStart(g); break;
    case formatSelectorWriteStart: WriteStart(g); break;
    case formatSelectorFilterFile: FilterFile(g); break;
    case formatSelectorReadFinish:
    case formatSelectorOptionsContinue:
    case formatSelectorOptionsFinish:
    case formatSelectorEstimatePrepare:
    case formatSelectorEstimateContinue:
    case formatSelectorEstimateFinish:
    case formatSelectorWriteContinue:
    case formatSelectorWriteFinish:
      break;
    default:
      g.result = formatBadParameters;
      break;
  }
}

}  // namespace
}  // namespace legacy

STARVANE_EXPORT void HOSTAPI ENTRYPOINT(int16_t selector, void* pluginParamBlock, intptr_t* data,
                                        int16_t* result) {
  runEntry<legacy::PluginGlobals>(selector, pluginParamBlock, data, result, legacy::dispatch);
}
