// Replay of a Reiser4 wandered-log journal.  A transaction is first written
// to free (wandered) blocks with log records naming each block's home; the
// copy home happens later.  The journal finds the committed transactions
// not yet copied, drops those whose log is incomplete or inconsistent, and
// applies the others, oldest first: to the processor's used-block bitmap
// before a copy (the blocks the journal still needs stay used, the blocks
// it will overwrite become free), or to the disk after it.
#pragma once

#include <cstdint>
#include <vector>

#include "resizer/bits.h"
#include "resizer/reiser4/reiser4_cache.h"

namespace resizer {

class Reiser4Processor;

class Reiser4Journal {
public:
    enum class Mode { kDisk, kBitmap };
    // What a block is to the listed transactions.
    enum FindResult : uint32_t { kNotFound = 0, kHead = 1, kLogRecord = 2, kWandered = 3, kHome = 4 };

    explicit Reiser4Journal(Reiser4Processor& processor);

    // Raises "Internal error: Log replay: invalid log format" for a broken
    // chain of transaction heads; nothing is applied then.
    void Replay(Mode mode);

    // Exposed for the tests.
    void CollectTransactions();
    bool CheckLogChain(uint32_t head);
    FindResult FindBlock(uint32_t block, uint32_t& partner);
    const std::vector<uint32_t>& Transactions() const { return transactions_; }

private:
    void CheckTransaction(uint32_t head);
    void Apply(uint32_t head, Mode mode);
    void UpdateBitmapBlock(uint32_t n, bool used);
    void KeepChain();
    // Calls `visit(record, data)` for each log record of a transaction:
    // at most its total, stopping at the head, at a block that is no data
    // block or no log record, or at a record already met in this walk.
    template <typename Visit>
    void WalkLog(uint32_t head, Bitmap& seen, Visit visit);

    Reiser4Processor& processor_;
    Bitmap committed_;
    Bitmap current_;
    // Records met by the walk under way: the check's or replay's walk, and
    // the search's walk that runs inside it.
    Bitmap outerSeen_;
    Bitmap innerSeen_;
    std::vector<uint32_t> outerMet_;
    std::vector<uint32_t> innerMet_;
    std::vector<uint32_t> transactions_;
    std::vector<uint32_t> chain_;   // every head from the newest down, dropped ones too
    Reiser4BlockCache cache_;
};

}  // namespace resizer
