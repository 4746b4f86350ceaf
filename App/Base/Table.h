#pragma once
// Index tables of the compiled-in data: text tables by locale number, images
// by image index, and the locale identifiers matched against the user's
// preferred languages.

#include <juce_core/juce_core.h>

enum Locale_t : unsigned int
{
    LOCALE_ENGLISH = 0,
    LOCALE_FRENCH,
    LOCALE_GERMAN,
    LOCALE_SPANISH,
    LOCALE_ITALIAN,
    LOCALE_DUTCH,
    LOCALE_RUSSIAN,
    LOCALE_PORTUGUESE,
    LOCALE_SIMPLIFIED_CHINESE,
    LOCALE_TRADITIONAL_CHINESE,
    LOCALE_KOREAN,
    LOCALE_JAPANESE,
    LOCALE_MAX
};

enum TextId_t : unsigned int
{
    TXT_NONE = 0,
    TXT_PRODUCT_FAMILY,
    TXT_PRODUCT_MODEL,
    TXT_WINDOW_TITLE,
    TXT_OK,
    TXT_START,
    TXT_CANCEL,
    TXT_CLOSE,
    TXT_LANGUAGE_TITLE,
    TXT_LANGUAGE_PROMPT,
    TXT_FILE_ERROR,
    TXT_NOT_CONNECTED,
    TXT_UPDATE_INTRO,
    TXT_CURRENT_VERSION,
    TXT_UPDATE_VERSION,
    TXT_UPDATING,
    TXT_PLEASE_WAIT,
    TXT_COMPLETE,
    TXT_ERROR,
    TXT_UPDATE_FAILED,
    TXT_NOT_RECOGNIZED,
    TXT_STEP_CONNECT,
    TXT_STEP_START,
    TXT_STEP_RESTART,
    TXT_START_UPDATE_MODE,
    TXT_MAX
};

inline constexpr unsigned int IMAGE_WARNING = 0;
inline constexpr unsigned int IMAGE_MAX = 1;

// An embedded item, named by the addresses of its pointer and its length so
// that the loaders always read the item itself.
struct DataList
{
    const char** pointer;
    const int* length;
};

struct LangList
{
    juce::String id;
};

extern const DataList* ptextList;  // LOCALE_MAX entries
extern const DataList* pimageList; // IMAGE_MAX entries
extern const LangList* plangList;  // LOCALE_MAX entries
