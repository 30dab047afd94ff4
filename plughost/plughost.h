// plughost: a reference host for format plug-ins, as a library a host
// program links.
//
// It loads a plug-in library the way an image editor does: reads the property
// list from the library file without running it, loads the library, and calls
// its ENTRYPOINT in the host's order for about, file test, open and save. A
// program needs what this header names: the plug-in loader and scan, the
// Document, a Host and its runs. Test benches add plughost/testing.h (the
// faults to inject, the accounting of what the plug-in did, raw calls).
//
// The suite procs have no context argument, so one Host is "active" while it
// calls its plug-in; hosts are single-threaded like the plug-ins they drive.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/hostapi.h"
#include "plughost/samples.h"

namespace plughost {

// A failure on the host's side: a library that does not load, a file that
// cannot be opened, a property list that cannot be decoded.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "plughost 1.1.0": the version every part of the build carries.
std::string versionText();

// What a result code means, in a few words ("cannot read this file").
std::string describeResult(OSErr code);
// A four-character code as its four characters ('8BIM' -> "8BIM").
std::string codeText(uint32_t code);

// Windows ANSI (code page 1252) text, as the plug-in's strings are, in UTF-8
// for a terminal.
std::string ansiToUtf8(const std::string& text);

// The value the host passes as its main window in the about box.
constexpr intptr_t kHostWindow = 0x484F5354;  // "HOST"
// What advanceState answers for a row that does not fit the image.
constexpr OSErr kRowRejected = -50;

// ---------------------------------------------------------------------------
// Property list and library resources

struct Property {
  uint32_t vendor = 0;
  uint32_t key = 0;
  int32_t id = 0;
  int32_t length = 0;         // stored data length, zero fill included
  std::vector<uint8_t> data;  // `length` bytes
};

struct FileTypePair {
  uint32_t type = 0;
  uint32_t creator = 0;
};

struct TerminologyRef {  // 'hstm'
  int32_t version = 0;
  uint32_t classCode = 0;
  uint32_t eventCode = 0;
  int16_t resourceId = 0;
  std::string scope;
};

struct PropertyList {
  int16_t header = 0;       // 1
  int32_t listVersion = 0;  // 0
  int32_t count = 0;        // properties announced
  std::vector<Property> properties;  // in stored order

  uint32_t kind = 0;            // 'kind', '8BIF' for a format module
  std::string name;             // 'name'
  int32_t version = 0;          // 'vers': major in the high 16 bits
  std::string entryName;        // 'wx86'
  std::optional<TerminologyRef> terminology;  // 'hstm'
  uint32_t modeBits = 0;        // 'mode' as a big-endian word, bitmap in bit 31
  std::vector<std::string> modes;  // names of the set bits, most significant first
  std::string enable;           // 'enbl'
  FileTypePair typeCreator;     // 'fmTC'
  uint32_t fileTypesKey = 0;    // 'fftT' or 'RdTy', 0 when neither
  std::vector<FileTypePair> fileTypes;
  std::vector<std::string> readExtensions;   // 'RdEx', blanks trimmed
  std::vector<std::string> writeExtensions;  // 'WrEx'
  uint8_t formatFlags = 0;      // 'fmtf' first byte
  bool savesImageResources = false;  // bit 6
  bool canRead = false;              // bit 5
  bool canWrite = false;             // bit 4
  bool canWriteIfRead = false;       // bit 3
  int16_t maxRows = 0;          // 'mxsz'; 0 when the list does not say
  int16_t maxColumns = 0;
  std::vector<int16_t> maxChannels;  // 'mxch', by image mode

  const Property* find(uint32_t key) const;
};

// Decodes property-list bytes; throws Error when they are malformed.
PropertyList decodePropertyList(const std::vector<uint8_t>& bytes);

// A resource of the library file, read without loading the library: an ELF
// section ".starvane.<type>.<id>" on POSIX, a PE resource on Windows. Throws
// Error when the file cannot be read, is cut short, or holds no such resource.
std::vector<uint8_t> readLibraryResource(const std::string& path, const std::string& type, int id);

struct PluginFile {
  std::string path;
  PropertyList pipl;
  std::vector<uint8_t> piplBytes;
  std::vector<uint8_t> aeteBytes;  // the terminology that 'hstm' names; empty without one
};

// Reads PIPL 16000 and its terminology from a library file; throws Error.
PluginFile readPluginFile(const std::string& path);

struct ScanResult {
  std::vector<PluginFile> plugins;  // sorted by path
  std::vector<std::pair<std::string, std::string>> failures;  // path, why
};

// Every *.8bi file of a folder (not its subfolders), as a host scans its own.
ScanResult scanPlugins(const std::string& dir);

// Whether one of `extensions` names the file's extension, ignoring case.
// A code with '*' matches extensions that start with what precedes it
// ("FI*" claims .FITS and .FIX alike); the file test then decides.
bool extensionMatches(const std::vector<std::string>& extensions, const std::string& filePath);
// Plug-ins whose read (or write) extensions claim the file, in scan order.
std::vector<const PluginFile*> claimingPlugins(const std::vector<PluginFile>& plugins,
                                               const std::string& filePath, bool forWriting);
// The plug-in named "Starvane" when it is among them, else the first; null for none.
const PluginFile* preferredPlugin(const std::vector<const PluginFile*>& claims);

// $STARVANE_PLUGINS when set, else the plug-in folder beside the running
// program: ../lib/starvane/plugins when installed, ../plugins in the build.
std::string defaultPluginDir();

// ---------------------------------------------------------------------------
// Loaded plug-in

class Plugin {
 public:
  // Reads and checks the library's property list, then loads it and resolves
  // ENTRYPOINT; throws Error. The path is a path: a bare name is in the
  // current folder, never looked up on the loader's search path.
  explicit Plugin(const std::string& path);
  // An entry of this process, for tests of the host itself; nothing to load.
  Plugin(PluginEntry entry, const std::string& name);
  ~Plugin();  // unloads
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }
  // The property list read before loading; null for an entry of this process.
  const PropertyList* properties() const { return file_ ? &file_->pipl : nullptr; }
  // One call of ENTRYPOINT with this plug-in's data word and result word.
  // Prefer a Host's runs, which make the host active for the suites.
  OSErr call(int16_t selector, void* block);
  intptr_t dataWord() const { return data_; }
  int16_t resultWord() const { return result_; }

 private:
  std::string path_;
  std::optional<PluginFile> file_;
  void* library_ = nullptr;
  PluginEntry entry_ = nullptr;
  intptr_t data_ = 0;     // the host keeps it for the plug-in between calls
  int16_t result_ = 0;
};

// ---------------------------------------------------------------------------
// Document

struct Document {
  int16_t imageMode = 0;
  int32_t width = 0;    // columns (imageSize.h)
  int32_t height = 0;   // rows (imageSize.v)
  int16_t depth = 8;    // bits per sample, 8 or 16, or 32 for float32 samples
  int16_t planes = 0;
  Samples samples;  // plane-major: [plane][row][column], at the depth allocated
  // Plug-in resources by type, each list in the order added.
  std::map<ResType, std::vector<std::vector<uint8_t>>> resources;
  std::vector<uint8_t> imageResources;  // what the plug-in left in imageRsrcData

  // Sizes the image (zero-filled); false when the description is unusable.
  bool allocate(int16_t mode, int32_t columns, int32_t rows, int16_t bits, int16_t planeCount);
  bool hasImage() const { return !samples.empty(); }
  size_t index(int plane, int row, int column) const {
    return (size_t(plane) * size_t(height) + size_t(row)) * size_t(width) + size_t(column);
  }
  Samples::Ref at(int plane, int row, int column) { return samples[index(plane, row, column)]; }
  uint16_t at(int plane, int row, int column) const { return samples[index(plane, row, column)]; }
};

// The main edition's record of the file a document was opened from (its
// own bytes, never a header card): a save that finds that file unchanged
// writes the rest of it around the image. A host drops it to save the image
// alone.
constexpr ResType kSourceRecordResource = 0x53567372;  // 'SVsr'

// A 'hist' resource as its 80-column card: an 80-byte resource whose last
// byte is not zero is the whole card; any other is the earlier counted form
// (column 0 from the length, then the bytes). Zero bytes read as blanks.
std::string histCard(const std::vector<uint8_t>& resource);
std::vector<std::string> headerCards(const Document& doc);
// The planes the opened file held, from NAXIS and NAXIS3 onwards of the
// image's header among the kept cards (an extension's, after an empty
// primary; 1 for an image of two axes); nullopt when the cards do not say.
std::optional<int64_t> planesInFile(const Document& doc);

// PNG through libpng: 8- or 16-bit gray or RGB (2 and 4 planes as alpha
// forms). The document's plug-in resources travel in a zTXt chunk named
// "plughost:resources". Both throw Error; writePng leaves no file on failure
// and writes through a temporary file of its own in the output's folder.
void writePng(const Document& doc, const std::string& path);
Document readPng(const std::string& path);

// TIFF through libtiff: 8- or 16-bit unsigned, or 32-bit float (a float
// document's samples as they are), gray, RGB or more planes (extra samples
// after the first), in strips. The plug-in resources travel in the private
// ASCII tag 65000, as the same text as the PNG's chunk. Both throw Error;
// writeTiff writes through a temporary file as writePng does. The Windows
// build has neither: both throw Error saying so.
void writeTiff(const Document& doc, const std::string& path);
Document readTiff(const std::string& path);

// Why `path` cannot be an output, when it exists and is not a regular file
// (links followed): "PATH: is a named pipe (FIFO), not a regular file; ...".
// Outputs are written whole under a temporary name and renamed into place,
// which would put a regular file where the pipe, device, socket or folder
// was. nullopt for a regular file or no file.
std::optional<std::string> refusedOutput(const std::string& path);

// The longest path a plug-in is told: its file name is a counted string.
constexpr size_t kFileSpecBytes = 255;
// Why `path` cannot be a plug-in's output: a longer path would reach the
// plug-in cut short, which chooses the layout (.fz, .gz) by the name's end.
// nullopt for a path that fits.
std::optional<std::string> pathTooLong(const std::string& path);

// Removes the temporary files that saves in progress hold; safe from a signal
// handler, after which the saves must not go on.
void removeTemporaryFiles();

// The signal handling of a program that saves: the first SIGINT asks for a
// cancel (Host::requestCancel: the plug-in's next row ends the run, which
// removes its temporary file); a second SIGINT, and every other signal whose
// default action ends the process, removes the temporary files at once and
// ends the process as that signal would. A signal ignored when this is
// called (nohup, a background job) stays ignored.
void installSignalHandlers();

// ---------------------------------------------------------------------------
// Runs

struct MessageBoxRecord {
  std::string text;
  std::optional<std::string> caption;  // none: the system's default title
  unsigned type = 0;                   // MB_ flags (icon and buttons)
  intptr_t owner = 0;
  std::wstring shownText;  // Windows: the text as the box shows it (UTF-16)
};

struct Call {
  int16_t selector;
  OSErr result;
};

// The outcome of one driver run.
struct Run {
  std::vector<Call> calls;
  OSErr result = noErr;   // the first non-zero result
  std::string hostError;  // what went wrong on the host's side, if anything
  std::vector<MessageBoxRecord> messageBoxes;  // shown during the run, in order
  bool hostCancelled = false;  // advanceState answered a cancel the host asked for
  int32_t minDataBytes = 0;  // save: the estimate
  int32_t maxDataBytes = 0;
  int64_t bytesWritten = 0;  // save: size of the file written

  bool ok() const { return result == noErr && hostError.empty(); }
  bool called(int16_t selector) const;
  // The result of the last call of `selector`; nullopt when it was not called.
  std::optional<OSErr> resultOf(int16_t selector) const;
};

// What went wrong in a run that is not ok, in words: the host's error, or the
// result code described with the text of the plug-in's last message box
// ("cannot read this file (-30501): <box text>"). A cancel that the host did
// not ask for, after a box, is the plug-in's refusal.
std::string describeFailure(const Run& run);

// ---------------------------------------------------------------------------
// Host

// One key of a scripting descriptor with its value: an integer ('long'),
// a string ('TEXT', at most 255 characters), or a boolean ('bool').
struct DescriptorItem {
  DescriptorKeyID key = 0;
  DescType type = FourCC("bool");
  int32_t integer = 0;
  std::string text;

  DescriptorItem() = default;
  // A boolean key, false: what test benches pass to see keys passed by.
  DescriptorItem(DescriptorKeyID k) : key(k) {}  // NOLINT: implicit on purpose
  static DescriptorItem integerKey(DescriptorKeyID k, int32_t v) {
    DescriptorItem d(k);
    d.type = FourCC("long");
    d.integer = v;
    return d;
  }
  static DescriptorItem textKey(DescriptorKeyID k, std::string v) {
    DescriptorItem d(k);
    d.type = FourCC("TEXT");
    d.text = std::move(v);
    return d;
  }
};

// The keys an editor's script passes to the main edition's open: which HDU
// (by number, or by EXTNAME and EXTVER), which planes (P, or 0 for all), and
// where the host holds 32-bit floats.
// The image modes in which plughost holds 32-bit float documents: gray,
// RGB and multichannel, as OpenChoice::floatModes says them.
constexpr int32_t kHostFloatModes =
    (1 << plugInModeGrayScale) | (1 << plugInModeRGBColor) | (1 << plugInModeMultichannel);

struct OpenChoice {
  std::optional<int32_t> hdu;
  std::optional<std::string> extname;
  std::optional<int32_t> extver;
  std::optional<int32_t> planes;
  // 'fl32': the image modes (bit 1 << mode) in which the host holds 32-bit
  // float documents; without it every open is 8- or 16-bit.
  std::optional<int32_t> floatModes;
  bool empty() const { return !hdu && !extname && !extver && !planes && !floatModes; }
  std::vector<DescriptorItem> keys() const;
};

class Host {
 public:
  explicit Host(Plugin& plugin);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Plugin& plugin() { return plugin_; }

  // Answer of every message box (IDOK 1 by default).
  int messageBoxAnswer = 1;
  // Print every message box as "caption: text" on stderr.
  bool echoMessageBoxes = false;
  // Draw a progress bar on stderr when it is a terminal.
  bool progressBar = false;
  // Called for every message box the plug-in shows, and every progress step.
  std::function<void(const MessageBoxRecord&)> onMessageBox;
  std::function<void(int32_t done, int32_t total)> onProgress;
  // Keys every open's descriptor holds after the faults' ones, as a scripted
  // open passes them (OpenChoice::keys()).
  std::vector<DescriptorItem> scriptKeys;

  // Drivers, in the host's order. Each runs with a fresh FormatRecord.
  Run about();
  // Throws Error when the file cannot be opened. A folder is handed over as
  // any file is: the plug-in's reads tell it what it is.
  Run filterFile(const std::string& path);
  // ReadPrepare, ReadStart, ReadContinue (only when both succeeded and the
  // host could size the image), then ReadFinish whatever happened. The
  // document is replaced by what the plug-in delivers. Throws Error when the
  // file cannot be opened.
  Run open(const std::string& path, Document& doc);
  // The option, estimate and write runs; each stops at its first error but
  // calls its Finish, and a failed run ends the save. An image larger than
  // the plug-in's property list allows is refused before any call. Written
  // through a temporary file in the output's folder (with the mode of the
  // file it replaces), renamed over `path` on success, removed otherwise; an
  // output that exists and is not a regular file, or a path longer than
  // kFileSpecBytes, is refused before any call.
  Run save(Document& doc, const std::string& path);

  // Asks every later advanceState to answer userCanceledErr (safe from a
  // signal handler).
  static void requestCancel();

  struct Impl;  // the state the suites, the platform services and the drivers share

 private:
  friend class TestHost;  // plughost/testing.h: faults, accounting, raw calls
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }
  OSErr callActive(int16_t selector, void* block, Run* run);
  void endRun(Run& run);

  Plugin& plugin_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plughost
