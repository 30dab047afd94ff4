// `plughost info --json`: the HDU listing as one JSON document on stdout,
// for pipelines (the schema is in plughost.1).
#pragma once

#include <string>
#include <vector>

#include "fits/hdu_choice.h"

namespace plughost {

struct InfoInput {
  std::string argument;  // as the user gave it, FILE[...] included
  std::string path;      // the file to read
  ImageRequest request;  // the HDU FILE[...] names, if any
};

// Lists every input, its failure included, in one document; answers 1 when
// a file failed (the others are still listed), else 0, as `info` does.
int infoJson(const std::vector<InfoInput>& inputs);

// The document of a command line refused before any file is read: no
// files, and the reason.
void infoJsonRefused(const std::string& why);

}  // namespace plughost
