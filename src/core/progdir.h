// The directory that holds the running executable, with one trailing "/".
// Worked out once at process start; every file of the program lies under it.
#pragma once

#include <string>

namespace wgbox {

// Called once from main before the command line is read. argv0 is the first
// word of the command line, the fallback when /proc/self/exe cannot be read.
// On total failure prints the failure line and leaves the directory empty.
void InitProgramDir(const char* argv0);
const std::string& ProgramDir();

// Directory part of a path as the command line gave it: "." when it has no "/".
std::string InvokedDir(const std::string& argv0);

}  // namespace wgbox
