// The pseudo-disk's two holder lists: the platform list (volumes as the
// platform last enumerated them) and the
// visible list (the disk's holder list, what the engine shows).
#pragma once

#include "engine/holder.h"

namespace Engine {

class Computer;

// The target list becomes clones of the source list's holders.
void CopyHolderList(HolderList& target, HolderList& source);
// The visible list follows the platform list by id: holders whose id the
// platform no longer has go, missing ones are cloned in id order, and the
// platform's free space is cloned at the end.
void MirrorVolumeHolders(HolderList& visible, HolderList& platform);
// KeepState(restore) on every holder of the computer's visible list.
void TellVolumeHolders(Computer* computer, bool restore);
// A clone of any holder: free space as free space, others by their Clone.
Holder* CloneHolder(const Holder& holder);

}  // namespace Engine
