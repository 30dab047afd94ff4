// `plughost info --json`: the HDU listing as one JSON document on stdout,
// for pipelines (the schema is in plughost.1).
#pragma once

#include <string>
#include <vector>

namespace plughost {

// Lists every file, its failure included, in one document; answers 1 when a
// file failed (the others are still listed), else 0, as `info` does.
int infoJson(const std::vector<std::string>& files);

}  // namespace plughost
