#pragma once
// Which screen the updater shows, decided once from the updater's state: the
// window sets its texts and buttons by it and the terminal names it, so the
// two cannot tell different screens.

namespace qvl
{
// The updater's screens.
enum class Screen
{
    language,
    notFound,
    noAccess,
    several, // more than one controller connected, none chosen
    ready,
    updating,
    hold,
    complete,
    error,
    fileError // the packages are unusable
};

struct ScreenInputs
{
    int status; // one of MainComponent's STATUS_* values
    bool packagesUsable; // both packages passed the start-up check
    bool accessDenied; // a controller is attached that this user may not open
    bool holding; // the update thread outlives the updating screen
    int several; // controllers connected with none singled out (0 or 1: not several)
};

// The language choice comes first, then the hold, then unusable packages;
// a controller that is not found is so because several are connected,
// because it may not be opened, or because none is.
Screen chooseScreen (const ScreenInputs& inputs);
} // namespace qvl
