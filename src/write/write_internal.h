// The work of the save steps beside the steps themselves.
#pragma once

#include "main/globals.h"

enum class HeaderLoad { ok, noMemory, tooManyCards };

// The document's 'hist' cards into the store; sets headerBlocks. `padded`,
// when given, counts the cards that came cut short and were padded.
HeaderLoad loadStoredHeader(PluginGlobals& g, int64_t* padded = nullptr);
