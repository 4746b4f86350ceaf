#include "Common/KeyGate.h"

namespace qvl
{
KeyGate::Press KeyGate::keyDown (int key)
{
    const auto [at, inserted] = m_down.try_emplace (key, m_screen);
    if (inserted)
        return Press::fresh;
    return at->second == m_screen ? Press::repeat : Press::heldFromEarlierScreen;
}

void KeyGate::foundDown (int key)
{
    // Taken as gone down on the screen before this one (the count is
    // unsigned: before the first screen is the largest number, never this).
    m_down.try_emplace (key, m_screen - 1);
}

std::vector<int> KeyGate::keysDown() const
{
    std::vector<int> keys;
    keys.reserve (m_down.size());
    for (const auto& entry : m_down)
        keys.push_back (entry.first);
    return keys;
}
} // namespace qvl
