// plughost: the command line of the reference host.
//
// Exit status: 0 when everything asked succeeded, 1 when a file failed (the
// others are still done), 2 for a usage error, found before any file is
// touched.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

using namespace plughost;
using namespace plughost::cli;

// Declares the subcommands, parses the command line once, then runs the one that was given. The
// options are bound by reference to `session.options` and to locals of main, so these must outlive
// the parse and hold their values only after it. The command functions give the exit status
// themselves; what they throw is turned into one at the end.
int main(int argc, char** argv) {
  // Lines in the order they happen, message boxes (stderr) among them.
  std::cout.setf(std::ios::unitbuf);
  CLI::App app{"plughost: loads format plug-ins the way an image editor does"};
  // Exactly one: a bare call is a parse error, and once a subcommand is taken a later word such as
  // "open" is no longer matched as another. The steps of `session` depend on this, since they
  // begin with words that are subcommand names too.
  app.require_subcommand(1);
  // Options are --long on every system; under wine "/work/x.fits" is a path.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText());
  // The text is built on every run, help asked or not, so defaultPluginDir is called before
  // anything is parsed.
  app.footer(
      "Plug-ins: --plugin LIBRARY, else the *.8bi files of --plugins FOLDER, of $STARVANE_PLUGINS,\n"
      "or of the folder beside plughost (" + defaultPluginDir() + ").\n"
      "Exit status: 0 when everything succeeded, 1 when a file failed (the others are still\n"
      "done), 2 for a usage error (nothing is done).\n");
  Session session;
  // These helpers add the same option to several subcommands, all writing to the same field. That
  // cannot clash, as one run parses a single subcommand.
  auto pluginOptions = [&](CLI::App* sub) {
    sub->add_option("--plugin", session.options.plugin, "the plug-in library to use");
    sub->add_option("--plugins", session.options.pluginsDir, "the folder to scan for plug-ins");
  };
  auto overwriteOption = [&](CLI::App* sub) {
    sub->add_flag("--overwrite", session.options.overwrite, "let an output replace an input file");
  };
  auto onlyOption = [&](CLI::App* sub) {
    sub->add_flag("--only", session.options.only,
                  "write the chosen image (or plane) alone, not the rest of the file it came from");
  };
  auto planeOptions = [&](CLI::App* sub) {
    // Planes count from 1, so 0 is refused while parsing; the upper bound is the largest signed
    // 32-bit number.
    CLI::Option* plane = sub->add_option("--plane", session.options.plane, "open plane P of a cube (from 1)")
                             ->check(CLI::Range(1, 2147483647));
    CLI::Option* all = sub->add_flag("--all-planes", session.options.allPlanes,
                                     "open every plane of a cube as one document");
    // Giving both is a parse error, so the commands see at most one of the two set.
    plane->excludes(all);
  };

  // Shared by the subcommands below: each fills those it declares, and the others stay empty.
  std::string dir, in, out;
  std::vector<std::string> files;
  bool withHeader = false;

  CLI::App* plugins = app.add_subcommand("plugins", "what each plug-in's property list says");
  // Not required, unlike the positionals of the other subcommands; without it listPlugins is
  // handed an empty `dir`.
  plugins->add_option("dir", dir, "the folder to scan");
  pluginOptions(plugins);

  CLI::App* aboutCmd = app.add_subcommand("about", "show each plug-in's about box");
  pluginOptions(aboutCmd);

  CLI::App* probeCmd = app.add_subcommand("probe", "the file test, by each plug-in claiming the file");
  probeCmd->add_option("files", files, "files to test")->required();
  pluginOptions(probeCmd);

  CLI::App* openCmd = app.add_subcommand("open", "open files into PNG images (or TIFF: -o X.tif)");
  openCmd->add_option("files", files, "files to open")->required();
  openCmd->add_option("-o,--output", out, "the PNG or TIFF file, or a folder for several")->required();
  openCmd->add_flag("--header", withHeader, "print the header cards kept with the document");
  pluginOptions(openCmd);
  planeOptions(openCmd);
  overwriteOption(openCmd);

  CLI::App* saveCmd = app.add_subcommand("save", "save a PNG or TIFF image through a plug-in");
  // Bound to `in`, not `files`, so a save passes through the parseInput loop below with nothing to
  // parse.
  saveCmd->add_option("input", in, "the PNG or TIFF image")->required();
  saveCmd->add_option("-o,--output", out, "the file to write")->required();
  pluginOptions(saveCmd);
  overwriteOption(saveCmd);
  onlyOption(saveCmd);

  CLI::App* convertCmd = app.add_subcommand("convert", "open files and save them again");
  convertCmd->add_option("files", files, "the files to open")->required();
  convertCmd->add_option("-o,--output", out, "the file to write, or a folder for several")->required();
  pluginOptions(convertCmd);
  planeOptions(convertCmd);
  // 0 lies inside the checked range and reaches convert as it is; 1025 or -1 is refused while
  // parsing.
  convertCmd->add_option("-j,--jobs", session.options.jobs,
                         "files converted at once, each in a process of its own (0: one per core; Windows: 1)")
      ->check(CLI::Range(0, 1024));
  convertCmd->add_flag("--16-bit", session.options.sixteenBit,
                       "map data of more than 16 bits onto 16 bits, as a host without float documents");
  overwriteOption(convertCmd);
  onlyOption(convertCmd);

  CLI::App* headerCmd = app.add_subcommand("header", "open a file and print its header cards");
  headerCmd->add_option("file", in, "the file to open")->required();
  pluginOptions(headerCmd);
  planeOptions(headerCmd);

  CLI::App* infoCmd = app.add_subcommand("info", "list each file's HDUs from their headers (no plug-in)");
  infoCmd->add_option("files", files, "the FITS files, plain or gzipped; FILE[N] or FILE[EXTNAME,VER] lists that HDU")
      ->required();
  bool infoAsJson = false;
  infoCmd->add_flag("--json", infoAsJson, "one JSON document for all the files (schema in plughost(1))");

  std::vector<std::string> steps;
  CLI::App* sessionCmd = app.add_subcommand(
      "session", "several opens and saves with the plug-ins kept loaded: open FILE, save DOC OUT");
  // The parser only asks for at least one word; how the words group into steps is left to
  // runSession.
  sessionCmd->add_option("steps", steps, "open FILE | save DOC|IN.png OUT, in order")->required();
  pluginOptions(sessionCmd);
  sessionCmd->add_flag("--16-bit", session.options.sixteenBit,
                       "map data of more than 16 bits onto 16 bits, as a host without float documents");
  overwriteOption(sessionCmd);
  onlyOption(sessionCmd);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version also arrive as a ParseError, with exit code 0. exit() prints the text or
    // the error, and CLI11's own nonzero codes are all folded into kUsage.
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : kUsage;
  }
  // Comes after the parse, so help and usage errors return without it, and before the first
  // command runs.
  installSignalHandlers();
  // For tests that watch the temporary name: outputs written as on a file
  // system without unnamed files.
  if (const char* named = std::getenv("PLUGHOST_NAMED_TEMPORARIES"); named && std::strcmp(named, "1") == 0)
    refuseUnnamedTemporaries(true);
  try {
    if (plugins->parsed()) return listPlugins(session, dir);
    if (aboutCmd->parsed()) return about(session);
    if (probeCmd->parsed()) return probe(session, files);
    // Stays ahead of the loop below because it takes the arguments as typed: an exception from
    // parseInput there would end the run without a JSON document.
    if (infoCmd->parsed() && infoAsJson) return infoJsonOfFiles(files);
    std::vector<Input> inputs;
    // All arguments are parsed before the first file is opened, so one that is refused ends the
    // run with nothing done.
    for (const std::string& f : files) inputs.push_back(parseInput(f));
    if (openCmd->parsed()) return open(session, inputs, out, withHeader);
    if (saveCmd->parsed()) return save(session, in, out);
    if (convertCmd->parsed()) return convert(session, inputs, out);
    if (infoCmd->parsed()) return info(inputs);
    if (headerCmd->parsed()) return header(session, in);
    if (sessionCmd->parsed()) return runSession(session, steps);
  } catch (const UsageError& e) {
    // Handlers are tried in order, so this one must stay ahead of the general one for a UsageError
    // to end in kUsage rather than kFileFailed.
    printError(e.what());
    return kUsage;
  } catch (const std::exception& e) {
    // Reached by an error that escapes a whole command, so whatever it had left to do is not done.
    printError(e.what());
    return kFileFailed;
  }
  // Every subcommand declared above has its branch, so this is reached only if a new one is added
  // without a branch.
  return kUsage;
}
