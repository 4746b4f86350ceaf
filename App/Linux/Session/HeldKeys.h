#pragma once
// Held keys as the X server has them. By default the server repeats a held
// key as a release and a new press, which the toolkit tells from a real
// release only when the press has already arrived (not always, on a busy
// machine); asked for detectable repeat, it sends the presses alone and the
// release only when the key is let go. And a key pressed while another
// window had the keys is down for the server, though this program saw no
// press of it.

namespace qvl::platform
{
// Asks the server for detectable repeat on the toolkit's own connection.
// False when it cannot (its key repeat then stays as it was). Call it on the
// message thread once the toolkit has opened its display.
bool reportHeldKeysAsHeld();

// Whether the key (a toolkit key code: Enter, on either keypad, Space,
// Escape, Tab, Up or Down) is down now, asked of the server. False for any
// other key, and without the toolkit's connection. Message thread.
bool isKeyDownNow (int keyCode);

// Whether the key is down as the key events this program has taken so far
// tell it (the toolkit's own key states), on either keypad too: behind the
// server when the program is busy, in the order of the events. The same
// keys as isKeyDownNow; message thread.
bool isKeyDownByEvents (int keyCode);
} // namespace qvl::platform
