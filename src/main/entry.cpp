// ENTRYPOINT of the main edition: the record in its private block, one
// working copy per call, and the step of each of the host's selectors.
#include "shared/entry_export.h"
#include "main/globals.h"
#include "platform/deflate_library.h"
#include "shared/run_entry.h"

namespace {

// The about text, and which inflate the compressed files use.
void About(PluginGlobals& g) {
  ShowAbout(reinterpret_cast<const AboutRecord*>(g.formatRecord), deflateCodersNote());
}

// By selector: About, the open, the options, the estimate, the write, the file test.
const EditionSteps<PluginGlobals> kSteps = {{
    About, ReadPrepare, ReadStart, ReadContinue, ReadFinish,
    askNoData<PluginGlobals>, OptionsStart, nullptr, nullptr,
    nullptr, EstimateStart, nullptr, nullptr,
    WritePrepare, WriteStart, nullptr, WriteFinish,
    FilterFile,
}};

}  // namespace

STARVANE_EXPORT void HOSTAPI ENTRYPOINT(int16_t selector, void* pluginParamBlock, intptr_t* data,
                                        int16_t* result) {
  runEntry<PluginGlobals>(selector, pluginParamBlock, data, result, kSteps);
}
