// Message boxes: suite warnings from the string table, and the about box.
#pragma once

#include "hostapi/hostapi.h"

enum : unsigned {
  kStringAboutText = 16000,
  kStringAboutCaption = 16001,
  kStringNeedsVersion = 16992,   // ^1 = the version text
  kStringIncompatible = 16993,
};

// Loads string `id`, fills ^1 and ^2 (^0 by nothing), shows it with a warning
// icon and no owner or caption; answers the button pressed.
int ShowAlert(unsigned id, const char* text1 = nullptr, const char* text2 = nullptr);

// Each shows its warning when the suite cannot be used, and answers whether it can.
bool WarnBufferSuite(const BufferProcs* procs);
bool WarnAdvanceState(AdvanceStateProc proc);
bool WarnHandleSuite(const HandleProcs* procs);

// The about box; `more`, when given, is a paragraph added below the text.
void ShowAbout(const AboutRecord* about, const char* more = nullptr);
