#pragma once
// Where the update packages lie: beside the running executable.

#include <juce_core/juce_core.h>

#include <string>

namespace qvl::package
{
// The directory of the running executable, from /proc/self/exe; when that
// cannot be read, from the dynamic loader's record of the image holding this
// code. An empty File when neither is known. Its path is kept as the bytes
// the system gives: a folder named in another encoding than UTF-8 is still
// the folder the program lies in.
juce::File executableDirectory();

// The running program's executable file in that directory; an empty File
// when unknown or when its own name is no UTF-8.
juce::File executableFile();

// A File for the folder at path, given as the system's bytes, through which
// that very folder and what lies in it are opened. Bytes that are no UTF-8
// cannot be a toolkit path: the folder is then held open and reached through
// the process's handle for it. An empty File for a relative path, or when
// such a folder cannot be opened.
juce::File folderFromPathBytes (const std::string& path);

// The path of a file as the system names it, as bytes: a file in a folder
// reached through the process's handle for it (above) gets that folder's
// own path back, which means something to a person and is the same from run
// to run. Bytes that are no UTF-8 stay as they are: escape them to show them.
std::string systemPath (const juce::File& file);

// In-process tests put their packages in a directory of their own; the
// program never calls this. An empty File restores the executable's
// directory. Call it before anything looks for a package.
void setPackageDirectoryForTests (const juce::File& directory);

// The package of that name beside the executable. An empty name gives an
// empty File, which cannot be opened.
juce::File packageFile (const juce::String& name);
} // namespace qvl::package
