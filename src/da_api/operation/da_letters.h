// Drive letters of the prepared operation and of the partitions whose
// letter-relevant properties change (type byte, hidden form, letter).
#pragma once

#include <cstdint>

#include "da_api/state/da_state.h"

namespace Engine {
class Disk;
class Holder;
}

namespace DaApi {

// Gives the reserved letter back to its computer's free-letter mask.
void ReleaseDriveLetter(LetterReservation& reservation);
// Releases the reservation, then reserves the letter a partition of `type`
// on `disk` gets: the wanted letter when it is free; when it was given
// explicitly and is taken, none; otherwise (no automatic letter asked and
// a type the system mounts) the first free letter from 'C'.
void ChooseDriveLetter(LetterReservation& reservation, Engine::Disk* disk, uint8_t wanted, bool given,
                       bool noAutomatic, uint8_t type);
// Toggles the current letter of `holder` in its computer's free-letter
// mask (none: nothing): once frees it for the prepared partition, twice
// gives it back.
void ReserveHolderLetter(Engine::Holder* holder);
// The prepared operation's reservation on its target disk (End).
void RefreshPreparedLetter(Engine::Disk* disk);
// Gives the prepared operation's letter back, and the prepared holder its
// own.
void ReleasePreparedLetter();
// The current partition's letter chosen again from its block and its
// type (commands 72, 77, 100).
void RederiveCurrentLetter();

}  // namespace DaApi
