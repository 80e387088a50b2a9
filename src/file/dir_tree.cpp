/*
 * Makes chains of directories, removes trees and copies streams through the abstract file objects
 * alone. Both tree functions work with an explicit list or stack instead of recursion, and delete
 * the directory objects they open while leaving the caller's alone. The copies pass data through
 * one buffer, with write_exact turning a short write into an error that ends the loop.
 */
#include "file/dir_tree.h"

#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#define WZT_SOURCE_ID 0x00C01441

namespace {

constexpr uint32_t kTransferSize = 0x8000;

// An entry opened as a directory, as a read-write directory; null (and the
// object deleted) when the directory kind does not allow writing.
rio_dir* as_rio(i_dir* dir) {
    if (!dir) return nullptr;
    rio_dir* rio = dynamic_cast<rio_dir*>(dir);
    if (!rio) delete dir;
    return rio;
}

}  // namespace

// ---- create_directories ----------------------------------------------------

void create_directories(rio_dir* dir) {
    if (!dir) return;
    // An iterator for the directory itself serves as the proof that it exists.
    if (i_dir::iterator* self = dir->iterate_self()) {
        delete self;   // it exists already
        return;
    }
    rio_dir* parent = dir->open_dir(u"..");
    dir->create_dir(u".", nullptr);
    if (dir->ok()) {
        delete parent;
        return;
    }

    // From the highest ancestor still to make down to `dir`.
    std::deque<rio_dir*> to_create{dir};
    // Climbs until an ancestor can be made, then goes back down. For a\b\c\d with only a present,
    // d and c fail and the list is {c, d}; b is made, then c and d in that order.
    while (parent) {
        if (parent->relation(to_create.front()) != 1) break;
        parent->create_dir(u".", nullptr);
        if (parent->ok()) {
            for (rio_dir* d : to_create) {
                d->create_dir(u".", nullptr);
                if (d->failed()) break;
            }
            break;
        }
        to_create.push_front(parent);
        parent = parent->open_dir(u"..");
    }
    // The ancestor in hand is not in the list, so it is deleted separately.
    delete parent;
    for (rio_dir* d : to_create)
        if (d != dir) delete d;
}

// ---- remove_tree -----------------------------------------------------------

void remove_tree(rio_dir* dir, bool keep_top) {
    if (!dir) return;
    struct level {
        rio_dir* dir;
        bool visited;
    };
    // A top directory that is itself a junction, mount point or directory
    // link is removed as a link too: listing it would list the target, and
    // the target's files lie outside the tree.
    bool top_is_link = false;
    if (i_dir::iterator* self = dir->iterate_self()) {
        const uint32_t kind = self->ok() ? self->kind() : 0;
        top_is_link = kind == kKindMountPoint || kind == kKindDirSymlink;
        delete self;
    }
    // A level is met twice: first to list it and push its subdirectories, then, once those are
    // gone, to remove it. The stack thus gives depth first order.
    std::vector<level> stack;
    stack.push_back({dir, top_is_link});
    std::vector<std::u16string> files;

    while (!stack.empty()) {
        level& top = stack.back();
        if (top.visited) {
            rio_dir* d = top.dir;
            stack.pop_back();
            // An empty stack after the pop means this was the top directory, the one level that
            // `keep_top` spares.
            if (!stack.empty() || !keep_top) d->remove_dir(u".");
            if (stack.empty()) break;   // the caller's object stays
            delete d;
            continue;
        }
        top.visited = true;
        // Copied out because push_back below may move the levels and leave `top` dangling.
        rio_dir* current = top.dir;
        i_dir::iterator* it = current->iterate_all();
        // The level is already marked visited, so the next round goes straight to its removal.
        if (!it) continue;
        while (it->ok()) {
            const uint32_t kind = it->kind();
            if (kind == kKindDirectory || kind == kKindMountPoint || kind == kKindDirSymlink) {
                rio_dir* sub = as_rio(current->open_dir(it));
                // Links are removed as links: pushed as already visited.
                if (sub) stack.push_back({sub, kind != kKindDirectory});
            } else if (kind < kKindDirectory) {
                const char16_t* name = it->name();
                if (name) files.emplace_back(name);
            }
            it->next();
        }
        // The listing is closed before files are deleted by their collected names, so that it does
        // not run over a directory that is changing.
        delete it;
        for (const std::u16string& name : files) current->delete_file(name.c_str());
        files.clear();
    }
}

// ---- copies ----------------------------------------------------------------

void write_exact(o_file* output, const void* buffer, uint32_t count) {
    if (!output) return;
    uint32_t written = 0;
    output->write(buffer, count, &written);
    // An error the file recorded itself is kept; the disk full error is for a silent short write.
    if (output->failed()) return;
    if (written < count) output->record(Common::kErrorDiskFull);
}

Common::Error copy_stream(i_file* input, o_file* output, uint64_t* count) {
    uint64_t dummy = 0;
    if (!count) count = &dummy;
    *count = 0;
    if (!input)
        return Common::Error(WZT_SITE(1), Common::kErrorReadFailed,
                             file_error_text(Common::kErrorReadFailed));
    if (!output)
        return Common::Error(WZT_SITE(2), Common::kErrorWriteFailed,
                             file_error_text(Common::kErrorWriteFailed));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTransferSize]);
    if (!buffer)
        return Common::Error(WZT_SITE(3), Common::kErrorNoMemory,
                             file_error_text(Common::kErrorNoMemory));
    // 70000 bytes go as 32768, 32768 and 4464, and a fourth read of 0 bytes without an error ends
    // the copy. A block whose write fails is not added to the count, even if part of it was
    // written.
    for (;;) {
        uint32_t done = 0;
        input->read(buffer.get(), kTransferSize, &done);
        if (input->failed()) return input->take_error();
        if (done == 0) return Common::Error();
        write_exact(output, buffer.get(), done);
        if (output->failed()) return output->take_error();
        *count += done;
    }
}

Common::Error copy_stream_counted(i_file* input, o_file* output) {
    uint64_t count = 0;
    return copy_stream(input, output, &count);
}
