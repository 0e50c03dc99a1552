/*
 * Writes a whole file through replaceDurably, with two entry points that differ only in whether an
 * existing file may be replaced.
 */
#include "nrplatform/FileWrite.h"

#include "nrplatform/Durable.h"

#include <unistd.h>

namespace nr::platform {
namespace {

bool writeWhole(const std::string& path, const std::string& data, unsigned mode, bool replace, int& error) {
  DurableOptions options;
  options.replace = replace;
  // For leaf "a.txt", process 42 and serial 0 the name is "a.txt.tmp.42.0", and the process number
  // keeps concurrent processes apart.
  options.temporaryName = [](std::string_view leaf, unsigned serial) {
    return std::string(leaf) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial);
  };
  error = replaceDurably(path, data, mode, options);
  return error == 0;
}

}  // namespace

bool writeFileWhole(const std::string& path, const std::string& data, unsigned mode, int& error) {
  return writeWhole(path, data, mode, true, error);
}

bool writeFileNew(const std::string& path, const std::string& data, unsigned mode, int& error) {
  return writeWhole(path, data, mode, false, error);
}

}  // namespace nr::platform
