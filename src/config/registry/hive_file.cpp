/*
 * Presents an offline registry hive file as numbered cells that can be read, written, allocated
 * and freed. Changes to existing cells go straight to the file, while new cells are carved from
 * bins kept in memory until commit appends them. Before the first change the base block's primary
 * sequence is raised on disk, and commit makes the two sequences equal again at the very end, so
 * an interrupted change can be recognised. The first write error is kept and stops later commits.
 * The base block has to be checked before cells are used, because that check also loads the copy
 * that later changes build on.
 */
#include "config/registry/hive_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/log_text.h"
#include "config/archive/file_streams.h"

#define WZT_SOURCE_ID 0x4B1E0A01

namespace Common {

using namespace Hive;

namespace {

constexpr uint32_t kErrorRegistryInconsistent = 0xBE004F;
const char kInconsistentText[] = "The registry is inconsistent.";

// Cell sizes are multiples of 8: 13 becomes 16, and 16 stays 16.
constexpr uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// The largest hive the references can address: bins end below 2 GiB.
constexpr uint64_t kHiveLimit = kLastReference - 1;

Error Inconsistent(uint32_t site) {
    return Error(site, WZT_SOURCE_ID, kErrorRegistryInconsistent, kInconsistentText);
}

}  // namespace

// XORs the 32-bit words in front of the checksum field, so a block with an outdated checksum can
// be passed in. The results 0 and 0xFFFFFFFF are replaced by 1 and 0xFFFFFFFE.
uint32_t hive_checksum(const BaseBlock& block) {
    Layout::ByteView view(&block, sizeof(block));
    uint32_t sum = 0;
    for (uint32_t offset = 0; offset < offsetof(BaseBlock, checksum); offset += 4)
        sum ^= view.Le32At(offset).value_or(0);
    if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
    if (sum == 0) return 1;
    return sum;
}

hive_provider::hive_provider(i_dir* directory, ri_file* file, bool read_only)
    : directory_(directory), file_(file), read_only_(read_only) {
    // Stays null for a read-only hive or a file object that cannot write; file_write and
    // file_flush then refuse.
    if (!read_only_) writable_ = dynamic_cast<rio_file*>(file);
}

// Pending changes are committed here as a last resort. A destructor cannot return the error, only
// log it, so callers that need the outcome call commit themselves.
hive_provider::~hive_provider() {
    if (!read_only_ && has_pending_changes()) {
        Error error = commit();
        if (!error.IsEmpty()) LogError(kLogError, error);
    }
}

void hive_provider::remember(const Error& error) {
    // Later errors are often consequences of the first, so that one is kept for commit to return.
    if (first_error_.IsEmpty()) first_error_ = error;
}

bool hive_provider::file_read(uint64_t position, void* buffer, uint64_t length) {
    // The length is passed on as 32 bits below, so a longer one is refused rather than cut.
    if (length > 0xFFFFFFFFu) return false;
    if (file_->seek_begin(position) != position || file_->failed() ||
        !cfg::read_exact(*file_, buffer, uint32_t(length))) {
        // A failed read leaves the file's error pending; later reads must not
        // be refused because of this one.
        DropError(file_->take_error());   // reads answer false, their callers "absent"
        return false;
    }
    return true;
}

bool hive_provider::file_write(uint64_t position, const void* buffer, uint64_t length) {
    if (!writable_ || length > 0xFFFFFFFFu) return false;
    if (writable_->seek_begin(position) != position || writable_->failed() ||
        !cfg::write_exact(*writable_, buffer, uint32_t(length))) {
        Error error = writable_->take_error();
        // Unlike a failed read, a failed write is remembered. The general write error stands in
        // when the file object gives none, since an empty error would look like success to commit.
        remember(error.IsEmpty() ? Error(WZT_SITE(1), kErrorWriteFailed) : error);
        return false;
    }
    return true;
}

bool hive_provider::file_flush() {
    if (!writable_) return false;
    writable_->flush();
    if (writable_->failed()) {
        remember(writable_->take_error());
        return false;
    }
    return true;
}

// With `whole` false the result is where the file stops being the source for reads. A reused last
// page is left out, because its copy in `bins_` is newer: with five pages in the file, the fifth
// is then served from memory.
uint64_t hive_provider::file_length(bool whole) {
    uint64_t size = file_->size();
    if (file_->failed()) {
        DropError(file_->take_error());   // the size is unknown: reads then go to memory
        return 0;
    }
    if (!whole && last_bin_reused_) size = size >= kPageSize ? size - kPageSize : 0;
    return size;
}

bool hive_provider::check_base_block(uint64_t& root_cell, Error& why) {
    const uint64_t whole = file_length(true);
    if (whole == 0 || whole % kPageSize != 0) {
        why = Inconsistent(2);
        return false;
    }
    BaseBlock block;
    // The checksum is compared before the block's other fields are relied on.
    if (!file_read(0, &block, sizeof(block)) || hive_checksum(block) != block.checksum ||
        block.signature != kRegfSignature || block.majorVersion != 1 ||
        block.minorVersion == 0 || block.minorVersion > 5 || block.fileFormat != 1) {
        why = Inconsistent(3);
        return false;
    }
    if (block.primarySequence != block.secondarySequence) {
        // Left in the middle of a change: readable as it stands, never changed further.
        if (!read_only_) {
            why = Inconsistent(4);
            return false;
        }
        half_written_ = true;
        LogTextA(kLogWarning, WZT_SITE(5),
                 "The registry hive was not written completely; it is read as it stands.");
    }
    if (!read_only_) {
        // The bins' size excludes the base block, so that is added to get the file length the hive
        // accounts for.
        const uint64_t covered = uint64_t(block.binsDataSize) + kBaseBlockSize;
        if (!writable_ || block.binsDataSize % kPageSize != 0 || covered > whole) {
            why = Inconsistent(6);
            return false;
        }
        // Bytes behind the last bin are cut off, because add_bin takes the file's length as the
        // place for the next bin and the bins must follow each other without a gap.
        if (covered < whole) {
            writable_->set_end(covered);
            if (writable_->failed()) {
                DropError(writable_->take_error());   // reported as the inconsistency below
                why = Inconsistent(7);
                return false;
            }
        }
    }
    // Taken over only after the checks have passed, so a refused hive leaves `base_` and
    // `root_cell` alone.
    base_ = block;
    minor_version_ = block.minorVersion;
    root_cell = block.rootCell;
    return true;
}

// Copies between a caller's buffer and the bins in memory; the one of `out` and `in` that is not
// null sets the direction. The bins are in ascending order, so a range may run from one into the
// next. The result is true only if the whole range was covered.
bool hive_provider::copy_memory(uint64_t position, uint8_t* out, const uint8_t* in,
                                uint64_t length) {
    if (bins_.empty()) return false;
    for (bin& b : bins_) {
        if (length == 0) break;
        const uint64_t start = b.offset + kBaseBlockSize;
        if (position < start) continue;
        const uint64_t rel = position - start;
        if (rel >= b.bytes.size()) continue;
        const uint64_t n = std::min<uint64_t>(length, b.bytes.size() - rel);
        if (out)
            std::memcpy(out, b.bytes.data() + rel, size_t(n));
        else
            std::memcpy(b.bytes.data() + rel, in, size_t(n));
        if (out) out += n;
        if (in) in += n;
        position += n;
        length -= n;
    }
    return length == 0;
}

// With `raw` the offset is a position in the file; otherwise it is a cell reference, and the bias
// leads to the cell's content. A range that ends within file_length(false) is read from the file,
// and any other must lie entirely in the bins.
bool hive_provider::read_cell(uint64_t offset, void* buffer, uint64_t length, bool raw) {
    if (offset > kLastReference) return false;
    if (length == 0) return true;
    if (!buffer) return false;
    const uint64_t position = raw ? offset : offset + kCellContentBias;
    if (position + length <= file_length(false)) return file_read(position, buffer, length);
    return copy_memory(position, static_cast<uint8_t*>(buffer), nullptr, length);
}

// Announces a change on disk, once until the next commit. Sequences of 7 and 7 become 8 and 7, and
// commit makes them 8 and 8. The flush must come before other writes, or an interrupted change
// could leave a hive that looks whole.
bool hive_provider::mark_changing() {
    if (marked_) return true;
    // After a failed write no new change is begun.
    if (!first_error_.IsEmpty()) return false;
    BaseBlock block = base_;
    block.primarySequence = base_.primarySequence + 1;
    block.checksum = hive_checksum(block);
    if (!file_write(0, &block, sizeof(block)) || !file_flush()) return false;
    // The copy in memory follows only once the file holds the new block, so a failed attempt does
    // not raise the sequence twice.
    base_ = block;
    marked_ = true;
    return true;
}

// The length is not compared with the cell's size; callers must stay within cell_capacity.
bool hive_provider::write_cell(uint64_t offset, const void* buffer, uint64_t length, bool raw,
                               bool to_file) {
    if (offset > kLastReference) return false;
    if (read_only_) return false;
    if (length == 0) return true;
    if (!buffer) return false;
    const uint64_t position = raw ? offset : offset + kCellContentBias;
    // Existing cells are changed in the file at once. Cells in new or reused bins change in memory
    // and reach the file with commit.
    if (to_file || position + length <= file_length(false))
        return mark_changing() && file_write(position, buffer, length);
    return copy_memory(position, nullptr, static_cast<const uint8_t*>(buffer), length);
}

// Continues filling the file's last bin instead of adding a page for a few small cells. The page
// is copied into `bins_`, and commit writes it back to the same place.
bool hive_provider::reuse_last_bin() {
    const uint64_t whole = file_length(true);
    if (whole < kBaseBlockSize + kPageSize) return false;
    std::vector<uint8_t> bytes(kPageSize);
    if (!read_cell(whole - kPageSize, bytes.data(), kPageSize, true)) return false;
    Layout::ByteView view(bytes);
    BinHeader header;
    if (!view.Read(0, header)) return false;
    // Only a one-page bin this system made, which ends the file and whose
    // free space is untouched, is filled further.
    if (header.signature != kHbinSignature || header.tag != kOwnBinTag ||
        header.size != kPageSize || uint64_t(header.offset) + kPageSize + kBaseBlockSize != whole)
        return false;
    const uint32_t fill = header.fillOffset;
    if (fill < sizeof(BinHeader) || fill > kBinFillLimit) return false;
    // add_bin fills a bin with 0xFF and allocate_cell writes just a size field at the fill point,
    // so the word behind that field is still 0xFFFFFFFF if nothing else has used the space.
    if (view.Le32At(fill + 4).value_or(0) != 0xFFFFFFFF) return false;
    bins_.push_back(bin{header.offset, std::move(bytes)});
    // From here on file_length(false) hides this page, so reads and writes go to the copy.
    last_bin_reused_ = true;
    fill_offset_ = fill;
    return true;
}

bool hive_provider::add_bin(uint32_t pages) {
    // A reused bin counts as success even if it has too little room left. allocate_cell tests for
    // that and asks again; `bins_` is then no longer empty, so a fresh bin follows.
    if (pages == 1 && bins_.empty() && reuse_last_bin()) return true;
    uint64_t offset;
    if (bins_.empty()) {
        const uint64_t whole = file_length(true);
        if (whole < kBaseBlockSize) return false;
        // Bin offsets are counted from the end of the base block, not from the start of the file.
        offset = whole - kBaseBlockSize;
    } else {
        offset = bins_.back().offset + bins_.back().bytes.size();
    }
    const uint64_t size = uint64_t(pages) * kPageSize;
    if (offset + size > kHiveLimit || offset + size > growth_limit_) return false;
    bin fresh;
    fresh.offset = offset;
    try {
        fresh.bytes.assign(size_t(size), 0xFF);
        // Room is reserved inside the try block, so the push_back below needs no new memory and
        // cannot throw.
        bins_.reserve(bins_.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Layout::MutableByteView view(fresh.bytes);
    BinHeader header;
    header.signature = kHbinSignature;
    header.offset = uint32_t(offset);
    header.size = uint32_t(size);
    header.reserved1 = 0xFFFFFFFF;
    header.reserved2 = 0xFFFFFFFF;
    header.fillOffset = sizeof(BinHeader);
    header.tag = kOwnBinTag;
    header.sizeAgain = uint32_t(size);
    view.Write(0, header);
    // Makes the rest of the bin one free cell; a positive size marks a cell as free. A one-page
    // bin gets 4096 - 32 = 4064.
    view.PutLe32(sizeof(BinHeader), uint32_t(size - sizeof(BinHeader)));
    bins_.push_back(std::move(fresh));
    fill_offset_ = sizeof(BinHeader);
    return true;
}

// Takes the next cell from the last bin and returns a view of its zeroed content, which the caller
// fills in place. An offset of 0 means failure. Freed cells are not searched.
Layout::MutableByteView hive_provider::allocate_cell(uint32_t length, uint64_t& cell_offset) {
    cell_offset = 0;
    if (read_only_ || length > kHiveLimit - 2 * kPageSize) return {};
    // Four bytes go to the size field: 10 bytes of content need 14, rounded up to a cell of 16.
    const uint64_t cell_size = RoundUp8(uint64_t(length) + 4);
    // 4131 is 4 for the size field, 32 for the bin header and 4095 to round up. A length of 4060
    // gives 1 page, 4061 gives 2.
    const uint32_t pages = uint32_t((uint64_t(length) + 4131) / kPageSize);
    // A cell starts in the last bin only when it ends by the fill limit and
    // inside the bin; a reused bin is tested like any other.
    auto fits = [&] {
        const bin& last = bins_.back();
        // The first cell of a bin is exempt from the fill limit; otherwise a cell bigger than the
        // limit would find no place even in a bin made for it.
        return fill_offset_ + cell_size <= last.bytes.size() &&
               (fill_offset_ == sizeof(BinHeader) ||
                uint64_t(fill_offset_) + length + 4 <= kBinFillLimit);
    };
    if (bins_.empty() || !fits()) {
        if (!add_bin(pages)) return {};
        if (!fits() && (!add_bin(pages) || !fits())) return {};
    }
    bin& last = bins_.back();
    Layout::MutableByteView view(last.bytes);
    const uint32_t at = fill_offset_;
    cell_offset = last.offset + at;
    // A negative size marks the cell as in use.
    view.PutLe32(at, uint32_t(-int32_t(cell_size)));
    view.Fill(at + 4, cell_size - 4, 0);
    fill_offset_ = uint32_t(at + cell_size);
    const uint64_t rest = last.bytes.size() - fill_offset_;
    // Keeps the bin fully described by cells: what is left becomes one smaller free cell. A full
    // bin has no rest to describe.
    if (rest >= 8) view.PutLe32(fill_offset_, uint32_t(rest));
    // The fill point is stored in the bin itself, where reuse_last_bin finds it when the hive is
    // opened again.
    view.PutLe32(offsetof(BinHeader, fillOffset), fill_offset_);
    return *view.Slice(at + 4, length);
}

bool hive_provider::free_cell(uint64_t cell_offset) {
    if (cell_offset > kLastReference) return false;
    Layout::Le32 size_field;
    if (!read_cell(cell_offset + kBaseBlockSize, &size_field, 4, true)) return false;
    const int32_t size = int32_t(uint32_t(size_field));
    // A size that is not negative belongs to a cell already free, so freeing twice answers false.
    // INT32_MIN has no positive counterpart.
    if (size >= 0 || size == INT32_MIN) return false;
    // Only the sign changes, -16 to 16; neighbouring free cells are not merged.
    size_field = uint32_t(-size);
    return write_cell(cell_offset + kBaseBlockSize, &size_field, 4, true);
}

uint32_t hive_provider::cell_capacity(uint64_t cell_offset) {
    if (cell_offset > kLastReference) return 0;
    Layout::Le32 size_field;
    if (!read_cell(cell_offset + kBaseBlockSize, &size_field, 4, true)) return 0;
    const int64_t size = int32_t(uint32_t(size_field));
    // A free cell, or one too small to be valid, has no capacity. A size of -16 gives 12 bytes of
    // content, -8 gives 4. The 64-bit type lets the lowest 32-bit value be negated.
    if (size > -8) return 0;
    // The size field comes from the file: a cell never reaches past the
    // hive's last bin, whatever it claims.
    uint64_t end = file_length(false);
    if (!bins_.empty()) end = std::max<uint64_t>(end, bins_.back().offset + kBaseBlockSize + bins_.back().bytes.size());
    const uint64_t content = cell_offset + kCellContentBias;
    if (content >= end) return 0;
    return uint32_t(std::min<uint64_t>(uint64_t(-size - 4), end - content));
}

void hive_provider::seal_base_block(bool consistent) {
    if (!bins_.empty())
        base_.binsDataSize = uint32_t(bins_.back().offset + bins_.back().bytes.size());
    // A time stamp of 0 stays 0; any other moves on by one unit.
    if (base_.lastWritten != 0) base_.lastWritten = base_.lastWritten + 1;
    if (consistent) base_.secondarySequence = uint32_t(base_.primarySequence);
    // Computed last, as it covers the fields set above.
    base_.checksum = hive_checksum(base_);
}

Error hive_provider::commit() {
    if (read_only_ || !has_pending_changes()) return first_error_;
    // A change that failed half-way stays visible: the base block keeps
    // saying "in change", so the hive is never taken for whole.
    if (!first_error_.IsEmpty()) return first_error_;
    // Needed even if all changes so far were in memory, since the bins are about to be written to
    // the file.
    if (!mark_changing()) return first_error_;
    for (const bin& b : bins_) {
        // Every bin is attempted; the first failure is kept.
        (void)file_write(b.offset + kBaseBlockSize, b.bytes.data(), b.bytes.size());
    }
    // The bins must be on disk before the base block declares the hive whole, so this flush
    // separates the two writes.
    if (!first_error_.IsEmpty() || !file_flush()) return first_error_;
    const BaseBlock before = base_;
    seal_base_block(true);
    if (!file_write(0, &base_, sizeof(base_)) || !file_flush()) {
        // Goes back to the state still marked as in change, so memory does not claim a completed
        // commit.
        base_ = before;
        return first_error_;
    }
    marked_ = false;
    // The bins are now part of the file and are read from there. The next allocation starts from
    // the new file length and may reuse the last page again.
    bins_.clear();
    last_bin_reused_ = false;
    fill_offset_ = 0;
    return Error();
}

i_dir* reopen_dir(i_dir* directory) {
    if (!directory) return nullptr;
    return directory->open_dir(u".");
}

// Opens a hive by name and checks its base block before handing it out. On failure the result is
// empty, `error` holds the reason and `root_cell` stays 0.
std::shared_ptr<hive_provider> open_hive(i_dir* directory, const std::u16string& name,
                                         uint64_t& root_cell, bool read_only, Error& error) {
    root_cell = 0;
    // The provider gets a directory object of its own, so it does not take over the caller's.
    i_dir* own = reopen_dir(directory);
    if (!own) {
        error = directory ? directory->take_error() : Error(WZT_SITE(10), kErrorOpenFailed);
        if (error.IsEmpty()) error = Error(WZT_SITE(11), kErrorOpenFailed);
        return {};
    }
    std::unique_ptr<i_dir> own_dir(own);
    ri_file* file = nullptr;
    if (read_only) {
        i_file* input = own->open_file(name.c_str(), true);
        file = dynamic_cast<ri_file*>(input);
        // The file opened but is not of the kind the provider needs. Nothing else owns it yet, so
        // it is deleted here.
        if (input && !file) {
            delete input;
            error = Error(WZT_SITE(12), kErrorNotSupported);
            return {};
        }
    } else if (rio_dir* writable_dir = dynamic_cast<rio_dir*>(own)) {
        file = writable_dir->open_file_for_update(name.c_str(), false);
    } else {
        error = Error(WZT_SITE(13), kErrorNotSupported);
        return {};
    }
    if (!file) {
        error = own->take_error();
        if (error.IsEmpty()) error = Error(WZT_SITE(14), kErrorOpenFailed);
        return {};
    }
    std::shared_ptr<hive_provider> provider;
    try {
        provider = std::make_shared<hive_provider>(own_dir.release(), file, read_only);
    } catch (const std::bad_alloc&) {
        delete file;
        error = Error(OutOfMemoryErrorRecord());
        return {};
    }
    // Runs before anyone can reach a cell, since it loads the base block that later changes start
    // from.
    if (!provider->check_base_block(root_cell, error)) return {};
    return provider;
}

}  // namespace Common
