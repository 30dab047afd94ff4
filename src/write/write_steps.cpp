// Placeholder until the save path lands.
#include "entry/globals.h"

void OptionsStart(PluginGlobals& g) { (void)g; }
void EstimateStart(PluginGlobals& g) { (void)g; }
void WritePrepare(PluginGlobals& g) { (void)g; }
void WriteStart(PluginGlobals& g) { (void)g; }
void WriteFinish(PluginGlobals& g) { (void)g; }
