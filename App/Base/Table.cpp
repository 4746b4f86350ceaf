#include "Base/Table.h"

#include "Binary.h"

namespace
{
const DataList textList[LOCALE_MAX] = {
    { &english_txt_pointer, &english_txt_length },
    { &french_txt_pointer, &french_txt_length },
    { &german_txt_pointer, &german_txt_length },
    { &spanish_txt_pointer, &spanish_txt_length },
    { &italian_txt_pointer, &italian_txt_length },
    { &dutch_txt_pointer, &dutch_txt_length },
    { &russian_txt_pointer, &russian_txt_length },
    { &portuguese_txt_pointer, &portuguese_txt_length },
    { &simplified_chinese_txt_pointer, &simplified_chinese_txt_length },
    { &traditional_chinese_txt_pointer, &traditional_chinese_txt_length },
    { &korean_txt_pointer, &korean_txt_length },
    { &japanese_txt_pointer, &japanese_txt_length },
};

const DataList imageList[IMAGE_MAX] = {
    { &warning_png_pointer, &warning_png_length },
};

const LangList langList[LOCALE_MAX] = {
    { juce::String (L"en") },      { juce::String (L"fr") }, { juce::String (L"de") },
    { juce::String (L"es") },      { juce::String (L"it") }, { juce::String (L"nl") },
    { juce::String (L"ru") },      { juce::String (L"pt") }, { juce::String (L"zh-Hans") },
    { juce::String (L"zh-Hant") }, { juce::String (L"ko") }, { juce::String (L"ja") },
};
} // namespace

const DataList* ptextList = textList;
const DataList* pimageList = imageList;
const LangList* plangList = langList;
