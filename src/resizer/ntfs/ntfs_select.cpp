// Settles which MFT records are to be kept, either from a bitmap handed in or by listing
// directories from the root. In the walk, SetFileCallback takes a directory from a stack and
// traverses its index; the traverser collects the entries of a batch, decides on each and hangs
// subdirectories under the current node, and these go onto the stack in turn. Kept records gather
// in filterRecords, and filterActive is set once the walk has finished.
#define WZT_SOURCE_ID 0x00F7040D
// The file filter: a ready bitmap of records to keep, or a walk of the
// directory tree that asks the caller's callback about every file.
#include <algorithm>
#include <memory>
#include <string>

#include "resizer/helpers.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace ntfs_select {

// A directory still to list.
struct DirectoryNode {
    uint64_t reference = 0;
    std::u16string path;                 // "" for the root
    std::vector<uint8_t> record;         // the record as the callback's look left it; empty when none
    // kLookInside is provisional: the directory itself is kept only once something below it is,
    // and then this changes to kTakeAndAsk.
    uint32_t decision = kTakeAndAsk;
    // Not owning: a node lives in its parent's children, so the chain up to the root stays valid
    // for the whole walk.
    DirectoryNode* parent = nullptr;
    std::vector<std::unique_ptr<DirectoryNode>> children;
};

}  // namespace ntfs_select

using ntfs_select::DirectoryNode;

class NTFSProcessor::FileFilterTraverser : public NTFSProcessor::IndexTraverser {
public:
    FileFilterTraverser(NTFSProcessor& processor, FileRecord& directory, FileCallback* callback, uint32_t value)
        : processor_(processor), directory_(directory), scratch_(&processor, false), callback_(callback),
          value_(value) {}

    // Must precede each traversal, because Decide takes the path, the inherited decision and the
    // parent chain from this node.
    void SetNode(DirectoryNode* node) { node_ = node; }

    void OnEntry(uint32_t, const uint8_t* entry) override {
        if (HeaderAt<Le32>(entry + 12) & 2) return;   // the end entry
        const uint32_t keyLength = HeaderAt<Le16>(entry + 10);
        // The namespace byte is at offset 65 of the key, so a key must be longer than that before
        // its fixed part is read.
        if (keyLength <= 65 || uint32_t(HeaderAt<Le64>(entry)) >= processor_.recordCount) ThrowIndexCorrupted();
        const FileNameValue key = HeaderAt<FileNameValue>(entry + 0x10);
        if (keyLength < sizeof(FileNameValue) + 2u * key.nameLength) ThrowIndexCorrupted();
        // The name must point back to the directory being listed; directory_ is the record that
        // the walk reloads for each node.
        directory_.CheckReference(key.parent);
        // Only the pointer is kept, so the entry's bytes must stay in place until OnBatchEnd.
        entries_.push_back(entry);
    }

    // Sorting by record number puts all names of one file side by side, which DosKeyBeside relies
    // on. Neighbours with the same number but different upper halves are contradictory references
    // and stop the walk.
    void OnBatchEnd() override {
        std::stable_sort(entries_.begin(), entries_.end(), [](const uint8_t* a, const uint8_t* b) {
            return uint32_t(HeaderAt<Le64>(a)) < uint32_t(HeaderAt<Le64>(b));
        });
        for (size_t i = 1; i < entries_.size(); ++i) {
            const uint64_t a = HeaderAt<Le64>(entries_[i - 1]), b = HeaderAt<Le64>(entries_[i]);
            if (uint32_t(a) == uint32_t(b) && a != b) RESIZER_THROW(1, kErrInvalidFileReference, "Invalid file reference");
        }
        for (size_t i = 0; i < entries_.size(); ++i) Decide(i);
        entries_.clear();
    }

private:
    // Searches both ways from i while the record number stays the same, so it sees only names in
    // the current batch; null when there is no DOS name.
    const uint8_t* DosKeyBeside(size_t i) const {
        const uint32_t number = uint32_t(HeaderAt<Le64>(entries_[i]));
        auto dos = [&](size_t k) {
            return uint32_t(HeaderAt<Le64>(entries_[k])) == number && entries_[k][0x10 + 0x41] == kNamespaceDos;
        };
        for (size_t k = i; k-- > 0 && uint32_t(HeaderAt<Le64>(entries_[k])) == number;)
            if (dos(k)) return entries_[k] + 0x10;
        for (size_t k = i + 1; k < entries_.size() && uint32_t(HeaderAt<Le64>(entries_[k])) == number; ++k)
            if (dos(k)) return entries_[k] + 0x10;
        return nullptr;
    }

    // The order of the tests matters: the earlier ones settle an entry without asking the
    // callback, and reserved records are taken before a DOS name or a page file could be left out.
    void Decide(size_t i) {
        const uint8_t* entry = entries_[i];
        const uint8_t* key = entry + 0x10;
        const FileNameValue name = HeaderAt<FileNameValue>(key);
        const uint64_t reference = HeaderAt<Le64>(entry);
        const uint32_t number = uint32_t(reference);
        std::u16string path = node_->path + u"/";
        const size_t nameStart = path.size();
        for (uint32_t k = 0; k < name.nameLength; ++k)
            path.push_back(char16_t(HeaderAt<Le16>(key + sizeof(FileNameValue) + 2 * k)));
        const char16_t* text = path.c_str() + nameStart;

        uint32_t decision;
        // The root lists itself under this name; following it would queue the root again, and the
        // walk would refuse it.
        if (name.nameLength == 1 && text[0] == u'.') {
            decision = kLeaveOut;
        } else if (number < kReservedRecords) {
            decision = kTakeAll;
        } else if (name.nameSpace == kNamespaceDos ||
                   (processor_.excludePagefiles && node_->parent == nullptr &&
                    IsSpecialSystemFile(std::u16string(text).c_str(), true))) {
            decision = kLeaveOut;
        } else if (node_->decision == kTakeAll) {
            decision = kTakeAll;
        } else {
            FileInfo info(reference, path.c_str(), text, key, name.nameSpace == 1 ? DosKeyBeside(i) : nullptr,
                          &scratch_, value_);
            decision = callback_->ChooseFile(&info);
            // Any answer beyond the known decisions ends the walk as a cancellation.
            if (decision > kLookInside) RESIZER_THROW(2, kErrCancelled, "Operation canceled by user");
        }
        if (decision <= kTakeAll) {
            processor_.filterRecords.Set(number, true);
            // A kept entry needs the directories above it. If /a and /a/b are both kLookInside and
            // /a/b/c is taken, b and then a are marked and become kTakeAndAsk, so the next kept
            // entry in b ends this loop at once.
            for (DirectoryNode* up = node_; up && up->decision == kLookInside; up = up->parent) {
                processor_.filterRecords.Set(uint32_t(up->reference), true);
                up->decision = kTakeAndAsk;
            }
        }
        if ((name.fileAttributes & kFileFlagHasIndex) &&
            (decision == kTakeAndAsk || decision == kTakeAll || decision == kLookInside)) {
            auto child = std::make_unique<DirectoryNode>();
            child->reference = reference;
            child->path = path;
            child->decision = decision;
            child->parent = node_;
            // Saves loading the record again when the directory is listed. The number is compared
            // because scratch_ may still hold the record of an earlier entry.
            if (scratch_.Loaded() && scratch_.Number() == number) {
                child->record.resize(processor_.RecordBytes());
                scratch_.Save(child->record.data());
            }
            node_->children.push_back(std::move(child));
        }
    }

    NTFSProcessor& processor_;
    FileRecord& directory_;
    FileRecord scratch_;
    FileCallback* callback_;
    uint32_t value_;
    DirectoryNode* node_ = nullptr;
    std::vector<const uint8_t*> entries_;
};

void NTFSProcessor::SetFileFilter(Bitmap* filter) {
    // The caller's bitmap is taken as given; unlike the callback route, nothing is added for the
    // reserved records.
    filterRecords.Assign(*filter);
    filterActive = 1;
}

void NTFSProcessor::SetFileCallback(FileCallback* callback, uint32_t value) {
    ReadSystemFiles();
    filterRecords.Resize(recordCount);
    filterRecords.SetRange(0, kReservedRecords, true);   // the system files are always kept
    FileRecord directory(this, false);
    directory.Load(kRootRecord);
    FileFilterTraverser traverser(*this, directory, callback, value);
    DirectoryNode root;
    root.reference = directory.Reference();
    // Depth first, each directory listed once: a directory met again would
    // make the walk endless, so it is refused.
    Bitmap listed;
    listed.Resize(recordCount);
    std::vector<DirectoryNode*> pending = {&root};
    while (!pending.empty()) {
        DirectoryNode* node = pending.back();
        pending.pop_back();
        const uint32_t number = GetRecordNumber(node->reference);
        if (listed.Test(number)) ThrowIndexCorrupted();
        listed.Set(number, true);
        directory.Invalidate();
        directory.Load(number, node->record.empty() ? nullptr : node->record.data());
        // Confirms that the loaded record is still the one the index entry referred to.
        directory.CheckReference(node->reference);
        if (!directory.IsDirectory()) ThrowIndexCorrupted();
        node->record.clear();
        Attrlist attrs(directory);
        traverser.SetNode(node);
        TraverseIndex(attrs, kDirectoryIndexName, 4, traverser);
        // Pushed in reverse so that the first child is popped first: a, b, c go on as c, b, a, and
        // all of a's subtree is listed before b.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            pending.push_back(child->get());
    }
    filterActive = 1;
}

}  // namespace resizer
