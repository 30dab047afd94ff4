// Stand-ins for the Win32 calls the module makes, with the same names,
// types and meaning, for systems without Win32.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HWND;
typedef void* HINSTANCE;
typedef void* HGLOBAL;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const char* LPCCH;
typedef unsigned int UINT;
typedef long LONG;
typedef int HFILE;
typedef size_t SIZE_T;
typedef int BOOL;
typedef uint32_t DWORD;
typedef void* HANDLE;
typedef const void* LPCVOID;

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

#define HFILE_ERROR (-1)
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);
// The block whose data starts at `data`, or null when there is none.
HGLOBAL GlobalHandle(const void* data);

// The size of the file a handle is open on: the low 32 bits, the high ones
// in `high`; INVALID_FILE_SIZE when it cannot be told.
#define INVALID_FILE_SIZE 0xFFFFFFFFu
DWORD GetFileSize(HANDLE file, DWORD* high);

// A file opened by path for reading (OF_READ), closed by _lclose.
#define OF_READ 0
HFILE _lopen(LPCSTR path, int mode);
HFILE _lclose(HFILE file);

// A file's size and last write time by path; the time in the system's own
// units, good for telling a change.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard };
BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// Which file a handle is open on: the volume and the file's index on it.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

UINT _lread(HFILE file, LPVOID buffer, UINT bytes);
UINT _lwrite(HFILE file, LPCCH buffer, UINT bytes);
LONG _llseek(HFILE file, LONG offset, int origin);

// One string of the module's table (compiled from the same source as the
// Windows string resources); the table ends with an entry of id 0.
struct ModuleString {
  unsigned id;
  const char* text;  // Windows ANSI (1252) bytes
};
extern const ModuleString kModuleStrings[];
