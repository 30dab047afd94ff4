#include "host/descriptor.h"

#include <cstring>

#include "host/host_services.h"

bool DescriptorSuiteUsable(const PIDescriptorParameters* params) {
  if (!params || params->descriptorParametersVersion != 0) return false;
  const ReadDescriptorProcs* read = params->readDescriptorProcs;
  const WriteDescriptorProcs* write = params->writeDescriptorProcs;
  if (!read || !write) return false;
  if (read->readDescriptorProcsVersion != 0 ||
      read->numReadDescriptorProcs < kReadDescriptorProcCount)
    return false;
  if (!read->openReadDescriptorProc || !read->closeReadDescriptorProc || !read->getKeyProc)
    return false;
  const DescriptorValueProc others[] = {
      read->getFloatProc,      read->getUnitFloatProc,       read->getBooleanProc,
      read->getTextProc,       read->getAliasProc,           read->getEnumeratedProc,
      read->getClassProc,      read->getSimpleReferenceProc, read->getObjectProc,
      read->getCountProc,      read->getPinnedIntegerProc,   read->getPinnedFloatProc,
      read->getPinnedUnitFloatProc};
  if (!read->getIntegerProc || !read->getStringProc) return false;
  for (DescriptorValueProc proc : others)
    if (!proc) return false;
  return write->writeDescriptorProcsVersion == 0 &&
         write->numWriteDescriptorProcs >= kWriteDescriptorProcCount;
}

namespace {

// The value of one key the open acts on; the first error is kept.
void takeKey(const ReadDescriptorProcs* procs, PIReadDescriptor token, DescriptorKeyID key,
             ImageRequest* request, OSErr* err) {
  const bool isHdu = key == FourCC("HDU "), isVersion = key == FourCC("EXTV");
  const bool isPlanes = key == FourCC("plns"), isName = key == FourCC("EXTN");
  const bool isFloat = key == FourCC("fl32");
  if (isHdu || isVersion || isPlanes || isFloat) {
    int32_t value = 0;
    // A value of another type is the host's to convert or refuse.
    OSErr e = procs->getIntegerProc(token, &value);
    if (e != noErr) {
      if (*err == noErr) *err = e;
      return;
    }
    if (isHdu) request->byNumber = true, request->number = value;
    if (isVersion) request->byVersion = true, request->version = value;
    if (isPlanes) request->planesGiven = true, request->planes = value;
    if (isFloat) request->floatModes = uint32_t(value);
  } else if (isName) {
    unsigned char text[256] = {};
    OSErr e = procs->getStringProc(token, text);
    if (e != noErr) {
      if (*err == noErr) *err = e;
      return;
    }
    size_t n = text[0];
    if (n > sizeof request->name - 1) n = sizeof request->name - 1;
    std::memcpy(request->name, text + 1, n);
    request->name[n] = '\0';
    request->byName = true;
  }
}

}  // namespace

OSErr ReadDescriptorParams(FormatRecord* fr, ImageRequest* request) {
  *request = ImageRequest{};
  PIDescriptorParameters* params = fr->descriptorParameters;
  if (!DescriptorSuiteUsable(params)) return noErr;

  const ReadDescriptorProcs* procs = params->readDescriptorProcs;
  const DescriptorKeyID noKeys[] = {0};
  PIReadDescriptor token = procs->openReadDescriptorProc(params->descriptor, noKeys);
  if (!token) return noErr;
  DescriptorKeyID key = 0;
  DescType type = 0;
  int32_t flags = 0;
  OSErr valueErr = noErr;
  while (procs->getKeyProc(token, &key, &type, &flags)) takeKey(procs, token, key, request, &valueErr);
  OSErr err = procs->closeReadDescriptorProc(token);
  if (err == noErr || err == errMissingParameter) err = valueErr;
  // The descriptor is the host's handle: only the host's suite may free it,
  // and one it cannot free stays where the host can find it.
  if (HandleSuiteUsable(fr->handleProcs)) {
    FreeHandle(fr->handleProcs, params->descriptor);
    params->descriptor = nullptr;
  }
  return err != errMissingParameter ? err : OSErr(noErr);
}
