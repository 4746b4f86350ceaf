#pragma once
// A FreeType library instance for as long as the object lives; library is
// null when FreeType could not start. Not for use by two threads at once.

#include <ft2build.h>
#include FT_FREETYPE_H

namespace qvl::platform
{
struct FreeTypeLibrary
{
    FreeTypeLibrary()
    {
        if (FT_Init_FreeType (&library) != 0)
            library = nullptr;
    }
    ~FreeTypeLibrary()
    {
        if (library != nullptr)
            FT_Done_FreeType (library);
    }
    FreeTypeLibrary (const FreeTypeLibrary&) = delete;
    FreeTypeLibrary& operator= (const FreeTypeLibrary&) = delete;

    FT_Library library = nullptr;
};
} // namespace qvl::platform
