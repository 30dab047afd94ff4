// ENTRYPOINT of the legacy edition: the record (with the held header) in its
// private block, one working copy per call, and the step of each selector.
#include "shared/entry_export.h"
#include "shared/run_entry.h"
#include "legacy/legacy.h"

namespace legacy {
namespace {

// By selector: About, the open (nothing to finish), the options, the
// estimate, the write (its prepare only asks for no buffer), the file test.
const EditionSteps<PluginGlobals> kSteps = {{
    nullptr, ReadPrepare, ReadStart, ReadContinue, nullptr,
    askNoData<PluginGlobals>, OptionsStart, nullptr, nullptr,
    nullptr, EstimateStart, nullptr, nullptr,
    askNoData<PluginGlobals>, WriteStart, nullptr, nullptr,
    FilterFile,
}};

}  // namespace
}  // namespace legacy

STARVANE_EXPORT void HOSTAPI ENTRYPOINT(int16_t selector, void* pluginParamBlock, intptr_t* data,
                                        int16_t* result) {
  runEntry<legacy::PluginGlobals>(selector, pluginParamBlock, data, result, legacy::kSteps);
}
