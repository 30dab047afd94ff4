#include <cstdio>
#include "host/alerts.h"

#include <cstring>

#include "host/host_services.h"
#include "platform/platform.h"

namespace {

void loadString(unsigned id, char* buffer, int bufferMax) {
  if (LoadStringA(ModuleInstance, id, buffer, bufferMax) <= 0) buffer[0] = '\0';
}

void appendText(Str255 s, const char* text) {
  if (text) AppendToStr255(s, text, 0, int(std::strlen(text)));
}

}  // namespace

int ShowAlert(unsigned id, const char* text1, const char* text2) {
  char loaded[kStr255MaxLength + 1] = {0};
  if (id > 0) loadString(id, loaded, sizeof loaded);

  Str255 shown;
  ClearStr255(shown);
  bool caret = false;
  for (const char* c = loaded; *c; ++c) {
    if (caret && *c >= '0' && *c <= '2') {
      shown[0] = static_cast<unsigned char>(shown[0] - 1);  // drop the caret
      shown[shown[0] + 1] = 0;
      appendText(shown, *c == '1' ? text1 : *c == '2' ? text2 : nullptr);
      caret = false;
      continue;
    }
    caret = *c == '^';
    AppendToStr255(shown, c, 0, 1);
  }
  return MessageBoxA(nullptr, reinterpret_cast<const char*>(shown + 1), nullptr,
                     MB_OK | MB_ICONWARNING);
}

bool WarnBufferSuite(const BufferProcs* procs) {
  bool newer = false;
  if (BufferSuiteUsable(procs, &newer)) return true;
  if (newer)
    ShowAlert(kStringIncompatible);
  else
    ShowAlert(kStringNeedsVersion, "2.5");
  return false;
}

bool WarnAdvanceState(AdvanceStateProc proc) {
  if (proc) return true;
  ShowAlert(kStringNeedsVersion, "3.0");
  return false;
}

bool WarnHandleSuite(const HandleProcs* procs) {
  bool newer = false;
  if (HandleSuiteUsable(procs, &newer)) return true;
  if (newer)
    ShowAlert(kStringIncompatible);
  else
    ShowAlert(kStringNeedsVersion, "3.0");
  return false;
}

void ShowAbout(const AboutRecord* about, const char* more) {
  HWND owner = nullptr;
  if (about && about->platformData) owner = reinterpret_cast<HWND>(about->platformData->hwnd);
  char text[kStr255MaxLength + 1 + 200];
  char caption[60];
  loadString(kStringAboutText, text, kStr255MaxLength + 1);
  if (more) {
    const size_t at = std::strlen(text);
    std::snprintf(text + at, sizeof text - at, at > 0 && text[at - 1] == '\n' ? "\n%s\n" : "\n\n%s\n", more);
  }
  loadString(kStringAboutCaption, caption, sizeof caption);
  MessageBoxA(owner, text, caption, MB_OK | MB_ICONINFORMATION);
}
