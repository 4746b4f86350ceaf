#pragma once
// A held key as the X server repeats it: by default each repeat comes as a
// release and a new press, which the toolkit tells from a real release only
// when the press has already arrived (not always, on a busy machine). Asked
// for detectable repeat, the server sends the presses alone and the release
// only when the key is let go: a held key is never taken to be released.

namespace qvl::platform
{
// Asks this for the toolkit's own connection to the X server. False when the
// server cannot (its key repeat then stays as it was). Call it on the message
// thread once the toolkit has opened its display.
bool reportHeldKeysAsHeld();
} // namespace qvl::platform
