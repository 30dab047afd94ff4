// The host's format-module interface, as this module uses it.
//
// The host passes a FormatRecord on every call of ENTRYPOINT (an AboutRecord
// for the about selector), and offers its services through suite tables: each
// table starts with an int16 version and an int16 count of procs, then the
// procs in slot order. The module reads suite tables, never writes them.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define HOSTAPI __cdecl
#else
#define HOSTAPI
#endif

extern "C" {

typedef int16_t OSErr;
typedef uint32_t ResType;   // four-character code, first character in the top byte
typedef uint32_t DescType;
typedef uint32_t DescriptorKeyID;
typedef unsigned char Boolean;
typedef char* Ptr;
typedef char** Handle;      // pointer to the master pointer of a movable block
typedef uint32_t BufferID;  // 0 means no buffer

struct Point {
  int16_t v;  // rows
  int16_t h;  // columns
};

struct Rect {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
};

// Result codes.
enum : OSErr {
  noErr = 0,
  writErr = -20,
  readErr = -19,
  dskFulErr = -34,
  eofErr = -39,
  memFullErr = -108,
  userCanceledErr = -128,
  errWrongDataType = -1703,     // a descriptor value asked as a type it does not have
  errMissingParameter = -1715,
  formatBadParameters = -30500,
  formatCannotRead = -30501,
};

// Selectors.
enum : int16_t {
  formatSelectorAbout = 0,
  formatSelectorReadPrepare = 1,
  formatSelectorReadStart = 2,
  formatSelectorReadContinue = 3,
  formatSelectorReadFinish = 4,
  formatSelectorOptionsPrepare = 5,
  formatSelectorOptionsStart = 6,
  formatSelectorOptionsContinue = 7,
  formatSelectorOptionsFinish = 8,
  formatSelectorEstimatePrepare = 9,
  formatSelectorEstimateStart = 10,
  formatSelectorEstimateContinue = 11,
  formatSelectorEstimateFinish = 12,
  formatSelectorWritePrepare = 13,
  formatSelectorWriteStart = 14,
  formatSelectorWriteContinue = 15,
  formatSelectorWriteFinish = 16,
  formatSelectorFilterFile = 17,
  formatSelectorCount = 18,
};

// Image modes.
enum : int16_t {
  plugInModeBitmap = 0,
  plugInModeGrayScale = 1,
  plugInModeIndexedColor = 2,
  plugInModeRGBColor = 3,
  plugInModeCMYKColor = 4,
  plugInModeMultichannel = 7,
  plugInModeGray16 = 10,
};

enum : int16_t {
  plugInDialogDisplay = 1,  // playInfo: the host asks for the module's dialog
};

// Buffer suite, version 2.
typedef OSErr(HOSTAPI* AllocateBufferProc)(int32_t size, BufferID* bufferID);
typedef Ptr(HOSTAPI* LockBufferProc)(BufferID bufferID, Boolean moveHigh);
typedef void(HOSTAPI* UnlockBufferProc)(BufferID bufferID);
typedef void(HOSTAPI* FreeBufferProc)(BufferID bufferID);
typedef int32_t(HOSTAPI* BufferSpaceProc)(void);

struct BufferProcs {
  int16_t bufferProcsVersion;
  int16_t numBufferProcs;
  AllocateBufferProc allocateProc;
  LockBufferProc lockProc;
  UnlockBufferProc unlockProc;
  FreeBufferProc freeProc;
  BufferSpaceProc spaceProc;
};

// Handle suite, version 1. Slots after unlockProc are not used by the module.
typedef Handle(HOSTAPI* NewHandleProc)(int32_t size);
typedef void(HOSTAPI* DisposeHandleProc)(Handle h);
typedef int32_t(HOSTAPI* GetHandleSizeProc)(Handle h);
typedef OSErr(HOSTAPI* SetHandleSizeProc)(Handle h, int32_t newSize);
typedef Ptr(HOSTAPI* LockHandleProc)(Handle h, Boolean moveHigh);
typedef void(HOSTAPI* UnlockHandleProc)(Handle h);
typedef void(HOSTAPI* SpareHandleProc)(void);

struct HandleProcs {
  int16_t handleProcsVersion;
  int16_t numHandleProcs;
  NewHandleProc newProc;
  DisposeHandleProc disposeProc;
  GetHandleSizeProc getSizeProc;
  SetHandleSizeProc setSizeProc;
  LockHandleProc lockProc;
  UnlockHandleProc unlockProc;
  SpareHandleProc spareProcs[2];
};

// Document resource suite, version 3. Indexes count from 1.
typedef int16_t(HOSTAPI* CountResourcesProc)(ResType type);
typedef Handle(HOSTAPI* GetResourceProc)(ResType type, int16_t index);
typedef void(HOSTAPI* DeleteResourceProc)(ResType type, int16_t index);
typedef OSErr(HOSTAPI* AddResourceProc)(ResType type, Handle data);

struct ResourceProcs {
  int16_t resourceProcsVersion;
  int16_t numResourceProcs;
  CountResourcesProc countProc;
  GetResourceProc getProc;
  DeleteResourceProc deleteProc;
  AddResourceProc addProc;
};

// Scripting descriptors, version 0. The module calls the first three read
// procs and, for the keys it acts on, getIntegerProc and getStringProc; the
// others are present in a complete table and never looked into.
typedef struct PIOpaqueReadDescriptor* PIReadDescriptor;
typedef Handle PIDescriptorHandle;

typedef PIReadDescriptor(HOSTAPI* OpenReadDescriptorProc)(PIDescriptorHandle descriptor,
                                                         const DescriptorKeyID* expectedKeys);
typedef OSErr(HOSTAPI* CloseReadDescriptorProc)(PIReadDescriptor token);
typedef Boolean(HOSTAPI* GetKeyProc)(PIReadDescriptor token, DescriptorKeyID* key, DescType* type,
                                     int32_t* flags);
typedef OSErr(HOSTAPI* DescriptorValueProc)(void* token, void* value);
// The value of the key getKeyProc last answered: an int32 ('long'), or a
// counted string of at most 255 characters ('TEXT') into 256 bytes.
typedef OSErr(HOSTAPI* GetIntegerProc)(PIReadDescriptor token, int32_t* value);
typedef OSErr(HOSTAPI* GetStringProc)(PIReadDescriptor token, unsigned char* value);

enum { kReadDescriptorProcCount = 18, kWriteDescriptorProcCount = 16 };

// The read procs in their published order.
struct ReadDescriptorProcs {
  int16_t readDescriptorProcsVersion;
  int16_t numReadDescriptorProcs;
  OpenReadDescriptorProc openReadDescriptorProc;
  CloseReadDescriptorProc closeReadDescriptorProc;
  GetKeyProc getKeyProc;
  GetIntegerProc getIntegerProc;
  DescriptorValueProc getFloatProc, getUnitFloatProc, getBooleanProc, getTextProc, getAliasProc,
      getEnumeratedProc, getClassProc, getSimpleReferenceProc, getObjectProc, getCountProc;
  GetStringProc getStringProc;
  DescriptorValueProc getPinnedIntegerProc, getPinnedFloatProc, getPinnedUnitFloatProc;
};

struct WriteDescriptorProcs {
  int16_t writeDescriptorProcsVersion;
  int16_t numWriteDescriptorProcs;
  DescriptorValueProc procs[kWriteDescriptorProcCount];
};

struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;
  int16_t playInfo;
  int16_t recordInfo;
  PIDescriptorHandle descriptor;
  WriteDescriptorProcs* writeDescriptorProcs;
  ReadDescriptorProcs* readDescriptorProcs;
};

typedef OSErr(HOSTAPI* AdvanceStateProc)(void);
typedef void(HOSTAPI* ProgressProc)(int32_t done, int32_t total);
typedef Boolean(HOSTAPI* AbortProc)(void);

struct FormatRecord {
  intptr_t dataFork;                  // the open file: HFILE on Windows, a descriptor elsewhere
  const unsigned char* fileSpec;      // length byte, then the path, ended by NUL
  int16_t imageMode;
  Point imageSize;
  int16_t depth;
  int16_t planes;
  void* data;                         // the row exchanged by the next advanceState
  Rect theRect;
  int16_t loPlane;
  int16_t hiPlane;
  int16_t colBytes;
  int32_t rowBytes;
  int32_t planeBytes;
  AdvanceStateProc advanceState;
  ProgressProc progressProc;
  AbortProc abortProc;                // asked only where no row goes over (a stream's trailing check)
  int32_t maxData;
  int32_t minDataBytes;
  int32_t maxDataBytes;
  Handle imageRsrcData;
  int32_t imageRsrcSize;
  BufferProcs* bufferProcs;
  HandleProcs* handleProcs;
  ResourceProcs* resourceProcs;
  PIDescriptorParameters* descriptorParameters;
};

struct PlatformData {
  intptr_t hwnd;  // the host's main window
};

struct AboutRecord {
  PlatformData* platformData;
};

// The one export of a format module.
typedef void(HOSTAPI* PluginEntry)(int16_t selector, void* pluginParamBlock, intptr_t* data,
                                   int16_t* result);
}  // extern "C"

// Four-character code from its text: FourCC("hist").
constexpr ResType FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
