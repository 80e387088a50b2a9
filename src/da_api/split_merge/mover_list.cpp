/*
 * Walks the source volume, lists what is to move and then moves it step by step.
 * MoverListImpl::Prepare builds a simple list with or without hard links and fills it through
 * FillRecursively, which calls AddObject for each object found. After that, each Execute runs one
 * Step: NextMover takes an entry from the store and makes its mover, and ReportStep turns the
 * mover's result into an entry state and a list status. A mover stays in place over several steps
 * until its result is final. Paths the walk could not list are counted as skipped and keep the end
 * status from reading as fully done.
 */
#include "da_api/split_merge/mover_list.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/error.h"

namespace parter_operation {

namespace {

// These bits have the same values as the matching MoverObjectFlag members, so attributes can be
// masked straight into an entry's flags.
constexpr uint32_t kAttributeFlags = 0x4A00;   // sparse, compressed, encrypted

uint32_t KindOfType(uint32_t type, uint32_t attributes) {
    // Tested first, so that a directory with the reparse attribute counts as a link and not as a
    // directory. The attribute bits mean something only when attributes is not kNoWord.
    if (type == kKindFileSymlink || (attributes != kNoWord && (attributes & kAttributeReparse))) return kObjectLink;
    if (type >= kKindDirectory) return kObjectDirectory;
    if (type == 0 || type == kKindShellShortcut) return kObjectRegular;
    if (type == 1) return kObjectCharDevice;
    if (type == 2) return kObjectBlockDevice;
    return kObjectOther;
}

bool IsDotName(const std::u16string& name) { return name == u"." || name == u".."; }

// The list's end statuses (the operation's status word).
constexpr uint32_t kStatusDone = 6;
constexpr uint32_t kStatusDoneNotAll = 7;

// Whether the allocation map of a file of `size` bytes is one run from 0
// over its whole length; false when the file keeps no map.
bool SparseByMap(rio_file& file, uint64_t size) {
    allocated_ranges_request request{kControlAllocatedRanges, 0, int64_t(size), nullptr};
    file.control(&request);
    const bool answered = file.take_error().IsEmpty() && request.block;
    if (!answered) return false;
    const auto* block = static_cast<const allocated_ranges_block*>(request.block);
    bool sparse = false;
    // True means the map shows a gap. For a size of 100, one range from 0 of length 100 or more
    // gives false; one of length 60, or two ranges, gives true.
    if (block->count >= 1)
        sparse = !(block->count == 1 && block->ranges[0].offset == 0 && uint64_t(block->ranges[0].length) >= size);
    std::free(request.block);  // every answer's block comes from malloc
    return sparse;
}

}  // namespace

// ---- the simple list ------------------------------------------------------------

SimpleMoverList::SimpleMoverList(Mounter& source, Mounter& destination, const MoverListFlags* flags)
    : source_(source), destination_(destination), flags_(flags), sourceIsOurs_(source.IsOurDriver()) {}

SimpleMoverList::~SimpleMoverList() = default;

uint64_t SimpleMoverList::GetDoneBytes() const {
    // ~currentProgress_ is the room left below the top of 64 bits, so the sum stops there instead
    // of wrapping. The same test guards the other sums here.
    return doneBytes_ > ~currentProgress_ ? ~uint64_t(0) : doneBytes_ + currentProgress_;
}

// Every call adds one entry, even when the object cannot be opened or examined. The state starts
// as failed and turns ready only after all queries have gone through, so a failed object still
// shows up in the count of objects not moved.
void SimpleMoverList::AddObject(const std::u16string& sourceDirectory, const std::u16string& name,
                                const std::u16string& destinationDirectory, const std::u16string&) {
    MoverObjectInfo info;
    int32_t state = kEntrySourceFailed;
    try {
        std::unique_ptr<rio_dir> dir = source_.OpenDir(sourceDirectory);
        std::unique_ptr<i_dir::iterator> entry;
        if (dir && dir->ok()) entry.reset(dir->iterate_name(name.c_str()));
        if (entry && entry->ok() && dir->ok()) {
            const uint32_t type = entry->kind();
            // The error of each query is taken and dropped at once, so an object is still listed
            // when a single property cannot be read.
            Common::DropError(entry->take_error());
            const uint32_t links = entry->link_count();
            Common::DropError(entry->take_error());
            // Clamped because the field has 16 bits: 65537 would otherwise become 1 and the file
            // would pass for one without other links.
            info.linkCount = uint16_t(links > 0xFFFF ? 0xFFFF : links);
            info.fileId = entry->file_index();
            Common::DropError(entry->take_error());
            const uint32_t attributes = entry->attributes();
            Common::DropError(entry->take_error());
            const uint64_t size = entry->size();
            info.allocatedSize = entry->allocated_size();
            Common::DropError(entry->take_error());
            info.kind = KindOfType(type, attributes);
            // Without attributes the flags have to be found by trial: a file that cannot be opened
            // for update is marked in use, and one whose allocation map has a gap is marked
            // sparse.
            if (attributes == kNoWord) {
                if (type == 0) {
                    std::unique_ptr<rio_file> file(dir->open_file_for_update(entry.get(), true));
                    if (!file || file->failed()) info.flags |= kObjectInUse;
                    else if (SparseByMap(*file, size)) info.flags |= kObjectSparse;
                    Common::DropError(dir->take_error());
                }
            } else {
                info.flags = attributes & kAttributeFlags;
            }
            // With a source that is not our driver, a trial opening shows whether the object is in
            // use.
            if (!sourceIsOurs_) {
                if (info.kind == kObjectRegular) {
                    const bool readOnly = attributes != kNoWord && (attributes & kAttributeReadOnly);
                    // Read-only is lifted for the trial, since it could make the opening fail and
                    // the file look in use. The old attributes go back once the trial file is
                    // closed.
                    if (readOnly) dir->set_attributes(name.c_str(), attributes & ~kAttributeReadOnly);
                    std::unique_ptr<rio_file> file(dir->open_file_for_update(name.c_str(), false));
                    // A failure may be recorded in the directory instead of the file, so both are
                    // asked.
                    if (!file || file->failed() || dir->failed()) info.flags |= kObjectInUse;
                    file.reset();
                    dir->clear_error();
                    if (readOnly) dir->set_attributes(name.c_str(), attributes);
                    Common::DropError(dir->take_error());
                } else if (info.kind == kObjectDirectory) {
                    std::unique_ptr<i_dir> sub(dir->open_dir(name.c_str()));
                    if (!sub || sub->failed()) {
                        info.flags |= kObjectInUse;
                    } else {
                        std::unique_ptr<i_dir::iterator> listing(sub->iterate_all());
                        const Common::Error error = listing ? listing->take_error() : sub->take_error();
                        // Only a refused listing marks the folder as in use; other listing errors
                        // leave the flag clear.
                        if (error.GetCode() == Common::kErrorAccessDenied) info.flags |= kObjectInUse;
                    }
                    dir->clear_error();
                }
            }
            // A sparse file of size 1000000 with 4096 bytes allocated needs 1000000. A file that
            // is not sparse needs just its allocated size, unless sizing by maximum is on.
            const bool bySize = GetSizeByMaximum() || (info.flags & kObjectSparse);
            info.neededSize = bySize ? std::max(size, info.allocatedSize) : info.allocatedSize;
            examinedAllocated_ =
                info.allocatedSize > ~examinedAllocated_ ? ~uint64_t(0) : examinedAllocated_ + info.allocatedSize;
            info.flags |= kObjectExamined;
            state = kEntryReady;
        }
    } catch (const Common::Error& error) {
        Common::DropError(error);   // listed as not examinable
        // Values read before the failure are thrown away, so a half-examined object adds nothing
        // to the byte totals.
        info = MoverObjectInfo();
        state = kEntrySourceFailed;
    } catch (const std::bad_alloc&) {
        info = MoverObjectInfo();
        state = kEntrySourceFailed;
    }
    // Stands outside the try block, so running out of memory here reaches the caller instead of
    // passing for a failed object.
    store_.AddEntry(sourceDirectory, name, destinationDirectory, info, state);
}

// Returns the mover in progress, or makes one for the next entry that gets one. Null means the
// list is at its end, with listStatus_ and more_ set to say so.
MoverObjectBase* SimpleMoverList::NextMover() {
    if (!destination_.Mounted()) destination_.Mount();
    while (!mover_) {
        record_ = store_.NextEntry();
        if (!record_) {
            // 7 when an entry was left behind or the finished count does not match the number of
            // entries, otherwise 6.
            listStatus_ = store_.NotMovedCount() != 0 || store_.FinishedCount() != store_.EntryCount() ? 7 : 6;
            more_ = false;
            return nullptr;
        }
        mover_ = CreateMover(*record_);
        if (mover_) {
            mover_->SetCopySecurity(GetCopySecurity());
            // Set in the record only; the store learns of it when ReportStep calls UpdateEntry.
            record_->state = kEntryInProgress;
        } else {
            record_->state = kEntryNoMover;
            // Has to be written back before the loop goes on: an entry still ready would be handed
            // out again without end.
            store_.UpdateEntry(*record_);
            record_ = nullptr;
        }
    }
    return mover_.get();
}

// Translates the mover's result. A final result closes the entry and drops the mover; other
// results keep both for the next Step.
void SimpleMoverList::ReportStep(MoverObjectBase& mover) {
    currentProgress_ = mover.GetDone();
    listStatus_ = 0;
    more_ = true;
    bool final = true;
    switch (mover.GetResult()) {
        case kMoverNeedResize:
            // The mover is kept, and MoverListImpl::Execute accepts status 3, so a later step
            // carries on with the same object.
            listStatus_ = 3;
            final = false;
            break;
        case kMoverMoved:
            if (record_->state == kEntryInProgress) record_->state = kEntryMoved;
            break;
        case kMoverNoRoom:
            // The entry is closed as not moved, and status 4 is not among those
            // MoverListImpl::Execute goes on from.
            listStatus_ = 4;
            record_->state = kEntryNoRoom;
            break;
        case kMoverNoDestinationEntry:
            if (record_->state == kEntryInProgress) record_->state = kEntryDestinationFailed;
            break;
        case 22:
        case 24:
            record_->state = kEntrySourceFailed;
            break;
        case 23:
        case 25:
            record_->state = kEntryDestinationFailed;
            break;
        case 26:
        case 27:
        case 28:
        case 29:
            record_->state = kEntryLinkRefused;
            break;
        case kMoverReorderFailed:
            record_->state = kEntryReorderFailed;
            break;
        // Any other result means the mover has more to do; the entry stays in progress.
        default:
            final = false;
            break;
    }
    // Comes before the clean-up below, which clears record_. A final state makes NextEntry pass
    // this entry by.
    store_.UpdateEntry(*record_);
    if (final) {
        // The progress moves into the finished bytes and is then zeroed, so GetDoneBytes does not
        // count it twice: 100 done plus 40 current stays 140.
        doneBytes_ = doneBytes_ > ~currentProgress_ ? ~uint64_t(0) : doneBytes_ + currentProgress_;
        currentProgress_ = 0;
        record_ = nullptr;
        // Destroys the object that the parameter mover refers to, so nothing may use it after
        // this.
        mover_.reset();
    } else {
        currentProgress_ = mover.GetDone();
    }
}

bool SimpleMoverList::Step() {
    MoverObjectBase* mover = NextMover();
    if (mover) {
        // A mover that already has a result from kMoverMoved upwards is not run again, only
        // reported.
        if (mover->GetResult() < kMoverMoved) (void)mover->Execute();   // the result tells
        ReportStep(*mover);
    }
    // Still true after the last entry is finished; it takes one more call, which finds no entry,
    // to return false.
    return more_;
}

// Drops the current mover without reporting a result. The entry keeps the state last written to
// the store, ready or in progress, so NextEntry hands it out again. The partial progress is not
// added to the finished bytes.
void SimpleMoverList::GiveUpWaiting() {
    if (!mover_) return;
    mover_->GiveUp();
    currentProgress_ = 0;
    record_ = nullptr;
    mover_.reset();
}

// A: allocated, N: needed; with hard links kept each linked file counts once.
uint64_t SimpleMoverList::PlainAndGroups(bool needed) {
    const uint64_t a = Total(kTotalPlain, needed), b = Total(kTotalGroups, needed);
    return a > ~b ? ~uint64_t(0) : a + b;
}

uint64_t SimpleMoverListWithHardLink::GetWriteSize() { return PlainAndGroups(false); }
uint64_t SimpleMoverListWithHardLink::GetNeededSize() { return PlainAndGroups(true); }
// The linked objects whose names cannot be tied together or are not all in the list. Entries
// without a file id are in the plain total as well.
uint64_t SimpleMoverListWithHardLink::GetExtraAllocated() {
    const uint64_t a = Total(kTotalNoId, false), b = Total(kTotalPartial, false);
    return a > ~b ? ~uint64_t(0) : a + b;
}
uint64_t SimpleMoverListWithHardLink::GetExtraNeeded() {
    const uint64_t a = Total(kTotalNoId, true), b = Total(kTotalPartial, true);
    return a > ~b ? ~uint64_t(0) : a + b;
}

// The first name of a linked file gets an ordinary mover and its destination path is remembered by
// file id. Later names of that file get a hard-link mover that is given this path.
std::unique_ptr<MoverObjectBase> SimpleMoverListWithHardLink::CreateMover(const MoverObjectRecord& record) {
    auto found = firstLinks_.find(record.info.fileId);
    if (found != firstLinks_.end() && record.info.fileId != 0)
        return MakeHardLinkMover(source_, destination_, record.sourceDirectory, record.name,
                                 record.destinationDirectory, record.destinationName, found->second);
    std::unique_ptr<MoverObjectBase> mover = MakeMover(source_, destination_, record.sourceDirectory, record.name,
                                                       record.destinationDirectory, record.destinationName);
    // Entries without a file id are never tied to each other.
    if (mover && record.info.linkCount != 1 && record.info.fileId != 0) {
        std::u16string first = record.destinationDirectory;
        // The separator is added to a copy; the record's own directory stays as it was.
        destination_.AppendSeparator(first);
        firstLinks_[record.info.fileId] = first + record.destinationName;
    }
    return mover;
}

// Without hard links each name takes its full size, so the total over every entry applies.
uint64_t SimpleMoverListWithoutHardLink::GetWriteSize() { return Total(kTotalAll, false); }
uint64_t SimpleMoverListWithoutHardLink::GetNeededSize() { return Total(kTotalAll, true); }
uint64_t SimpleMoverListWithoutHardLink::GetExtraAllocated() {
    // The difference is what repeated names cost. With 500 bytes of plain files and one 300-byte
    // file under three names, all is 1400 and own is 800, so 600 is extra.
    const uint64_t all = Total(kTotalAll, false), own = PlainAndGroups(false);
    return all > own ? all - own : 0;
}
uint64_t SimpleMoverListWithoutHardLink::GetExtraNeeded() {
    const uint64_t all = Total(kTotalAll, true), own = PlainAndGroups(true);
    return all > own ? all - own : 0;
}

std::unique_ptr<MoverObjectBase> SimpleMoverListWithoutHardLink::CreateMover(const MoverObjectRecord& record) {
    return MakeMover(source_, destination_, record.sourceDirectory, record.name, record.destinationDirectory,
                     record.destinationName);
}

// ---- the list -------------------------------------------------------------------------

MoverListImpl::MoverListImpl(Mounter& source, Mounter& destination) : source_(source), destination_(destination) {}

MoverListImpl::~MoverListImpl() = default;

// Discards the old list with its entries. The hardLinks flag is read only here, so a later change
// has no effect until the next reload.
void MoverListImpl::ReloadList() {
    list_.reset();
    if (flags.hardLinks) list_ = std::make_unique<SimpleMoverListWithHardLink>(source_, destination_, &flags);
    else list_ = std::make_unique<SimpleMoverListWithoutHardLink>(source_, destination_, &flags);
}

void MoverListImpl::UmountAll() {
    source_.Umount();
    destination_.Umount();
}

// Compares whole paths exactly, so a folder of the same name deeper in the tree is not excluded.
// The search needs excluded_ sorted and path ending in a separator, as Prepare and the walk
// provide.
bool MoverListImpl::Excluded(const std::u16string& path) const {
    return std::binary_search(excluded_.begin(), excluded_.end(), path);
}

// The count goes on past the limit on stored paths, so the end status does not depend on how many
// paths were kept.
void MoverListImpl::Skip(const std::u16string& path) {
    ++skipped_;
    if (skippedPaths_.size() < kMaxSkippedPaths) skippedPaths_.push_back(path);
}

bool MoverListImpl::Prepare() {
    // Only from these statuses may a list be built; a call from another one fails and sets status
    // 2.
    if (!(status_ == 1 || status_ == 2 || (status_ >= 10 && status_ <= 13))) {
        status_ = 2;
        return false;
    }
    skipped_ = 0;
    skippedPaths_.clear();
    // A source that cannot be mounted lists nothing: that is no move of an
    // empty tree.
    std::unique_ptr<rio_dir> root = source_.OpenDir(std::u16string());
    const bool mounted = root && root->ok();
    root.reset();
    if (!mounted) {
        status_ = 2;
        return false;
    }
    ReloadList();
    excluded_.push_back(u"_RESTORE");
    excluded_.push_back(u"System Volume Information");
    for (std::u16string& path : excluded_) source_.AppendSeparator(path);
    std::sort(excluded_.begin(), excluded_.end());
    // The target is a folder: what moves goes inside it.
    if (!target_.empty()) destination_.AppendSeparator(target_);
    if (MovesWholeRoot()) {
        FillRecursivelyRoot();
        return true;
    }
    for (const std::u16string& path : paths_) {
        // An empty path or a lone separator stands for the whole root.
        if (path.empty() || path == u"\\" || path == u"/") {
            FillRecursivelyRoot();
            continue;
        }
        // A chosen path that no longer exists is passed over and not counted as skipped.
        if (!source_.Exists(path)) continue;
        std::u16string full = path;
        source_.AppendSeparator(full);
        std::u16string directory, name;
        source_.SplitPath(full, directory, name);
        // Adding the path's parent directory to the target keeps the object's place in the tree.
        FillRecursively(full, target_ + directory);
    }
    paths_.clear();
    excluded_.clear();
    return true;
}

// Collects the names first and closes the root before walking any of them. The root itself is not
// added as an object.
void MoverListImpl::FillRecursivelyRoot() {
    std::unique_ptr<rio_dir> root = source_.OpenDir(std::u16string());
    if (!root || root->failed()) {
        Skip(std::u16string());
        return;
    }
    std::unique_ptr<i_dir::iterator> it(root->iterate_all());
    std::vector<std::u16string> names;
    for (; it && it->ok(); it->next()) {
        const char16_t* name = it->name();
        if (name && !IsDotName(name)) names.push_back(name);
    }
    // What was listed before a listing error moves; the root stays.
    if (!ListedToTheEnd(it.get())) Skip(std::u16string());
    it.reset();
    root.reset();
    const char16_t separator = source_.GetSeparator();
    for (const std::u16string& name : names) FillRecursively(name + separator, target_);
}

void MoverListImpl::FillRecursively(const std::u16string& path, const std::u16string& destination) {
    // Walked with an explicit stack: a damaged volume may nest folders
    // without end or loop back to a folder on the way.
    struct Frame {
        std::u16string path, destination, directory, name;
        uint64_t fileId = 0;
        std::unique_ptr<rio_dir> dir;
        std::unique_ptr<i_dir::iterator> it;
    };
    std::vector<Frame> stack;
    const char16_t separator = source_.GetSeparator();

    // Handles one path: a file or link is added at once, while a folder is pushed as a frame and
    // added later. Excluded or vanished paths are left out without being counted.
    auto visit = [&](const std::u16string& at, const std::u16string& to) {
        if (Excluded(at)) return;
        if (!source_.Exists(at)) return;
        std::unique_ptr<i_dir::iterator> entry = source_.Open(at);
        if (!entry || entry->failed()) {
            Skip(at);
            return;
        }
        const uint32_t type = entry->kind();
        const uint32_t attributes = entry->attributes();
        const uint64_t fileId = entry->file_index();
        Common::DropError(entry->take_error());
        entry.reset();
        std::u16string directory, name;
        source_.SplitPath(at, directory, name);
        // A folder with the reparse attribute is added as a single object and not entered, so the
        // walk does not follow it elsewhere.
        if (type < kKindDirectory || (attributes != kNoWord && (attributes & kAttributeReparse))) {
            list_->AddObject(directory, name, to, name);
            return;
        }
        // A folder already on the path, or nested too deep, cannot be opened.
        bool openable = stack.size() < kMaxDepth;
        // File id 0 identifies nothing and is not compared; such a folder is held back only by the
        // depth limit.
        if (fileId != 0)
            for (const Frame& open : stack)
                if (open.fileId == fileId) openable = false;
        Frame frame;
        if (openable) frame.dir = source_.OpenDir(at);
        if (!frame.dir || frame.dir->failed()) {
            Skip(at);
            return;
        }
        frame.it.reset(frame.dir->iterate_all());
        frame.path = at;
        frame.destination = to;
        frame.directory = directory;
        frame.name = name;
        frame.fileId = fileId;
        stack.push_back(std::move(frame));
    };

    try {
        visit(path, destination);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.it && top.it->ok()) {
                const char16_t* text = top.it->name();
                const std::u16string name = text ? text : u"";
                // The name is copied and the iterator moved on before visit runs, because a push
                // there may reallocate the stack and leave top dangling.
                top.it->next();
                if (name.empty() || IsDotName(name)) continue;
                const std::u16string childPath = top.path + name + separator;
                const std::u16string childDestination = top.destination + top.name + separator;
                visit(childPath, childDestination);
                continue;
            }
            // Moved out before the pop, which would destroy the frame while its paths are still
            // needed.
            Frame done = std::move(top);
            stack.pop_back();
            // A listing that stopped on an error is no proof that the folder
            // holds nothing more: what it listed moves, the folder stays.
            const bool whole = ListedToTheEnd(done.it.get());
            // The folder's own handles are closed before AddObject, which may open the same folder
            // for its trial.
            done.it.reset();
            done.dir.reset();
            if (!whole) {
                Skip(done.path);
                continue;
            }
            // A directory is listed after everything inside it.
            list_->AddObject(done.directory, done.name, done.destination, done.name);
        }
    } catch (const Common::Error& error) {
        // Folders still on the stack are not added, so a folder whose content was listed only in
        // part is not moved.
        Common::DropError(error);   // what was listed stays listed; the rest is not
        Skip(path);
    } catch (const std::bad_alloc&) {
        Skip(path);
    }
}

void MoverListImpl::GiveUpWaiting() {
    if (!list_) return;
    // Errors stop here, so a caller giving up does not have to handle them.
    try {
        list_->GiveUpWaiting();
    } catch (const Common::Error& error) {
        Common::DropError(error);
    } catch (const std::bad_alloc&) {
    }
}

bool MoverListImpl::Execute() {
    // Steps are taken only from these statuses and only once a list exists; otherwise false comes
    // back and the status stays.
    if (!(status_ == 0 || status_ == 3 || status_ == 10 || status_ == 11) || !list_) return false;
    try {
        list_->Step();
    } catch (const Common::Error& error) {
        Common::DropError(error);
    } catch (const std::bad_alloc&) {
    }
    // Read after a failed step too; the list then reports the status it last set.
    status_ = list_->ListStatus();
    // Folders the walk could not list hold objects that stay behind.
    if (status_ == kStatusDone && skipped_ != 0) status_ = kStatusDoneNotAll;
    return list_->More();
}

}  // namespace parter_operation
