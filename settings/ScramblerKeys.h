#pragma once

#include "settings/Scrambler.h"

// The fixed keys of the scrambler. Files scrambled under one of them can be read
// only under the same values, so they never change once released.

// In force before any key is installed.
inline constexpr TScramblerKey DefaultKey{17, 40, 3, -9, 17 + 40 + 3 - 9};
// emailClient.eIni, both directions.
inline constexpr TScramblerKey ConfigFileKey{23, 61, 5, -37, 23 + 61 + 5 - 37};
// Exposer parameter files, descramble only.
inline constexpr TScramblerKey ExposerFileKey{-41, 33, 4, 12, -41 + 33 + 4 + 12};
// The set-up dialog's password texts, descramble only.
inline constexpr TScramblerKey PasswordKey{9, 77, 6, 50, 9 + 77 + 6 + 50};
