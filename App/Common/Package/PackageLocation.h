#pragma once
// Where the update packages lie: beside the running executable.

#include <juce_core/juce_core.h>

namespace qvl::package
{
// The running program's executable file, from /proc/self/exe; when that
// cannot be read, from the dynamic loader's record of the image holding this
// code. An empty File when neither is known.
juce::File executableFile();

// The directory of the running executable.
juce::File executableDirectory();

// In-process tests put their packages in a directory of their own; the
// program never calls this. An empty File restores the executable's
// directory. Call it before anything looks for a package.
void setPackageDirectoryForTests (const juce::File& directory);

// The package of that name beside the executable. An empty name gives an
// empty File, which cannot be opened.
juce::File packageFile (const juce::String& name);
} // namespace qvl::package
