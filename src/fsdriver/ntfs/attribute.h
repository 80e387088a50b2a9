// Attribute readers: byte access to the value of one attribute of an open
// file record, resident or through its run list, with sparse, compressed
// (LZNT1) and encrypted streams read by their own readers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FsDriver::Ntfs {

class NTFSDriver;
class BaseFileRecord;
class EfsKeyStore;
class EfsSectorCipher;

constexpr uint64_t kSparseLcn = ~uint64_t(0);

struct Run {
    uint64_t vcn = 0;
    uint64_t lcn = kSparseLcn;   // all ones: sparse
    uint64_t length = 0;         // clusters
    bool IsSparse() const { return lcn == kSparseLcn; }
};

class RunList {
public:
    // Decodes one extent's mapping pairs.  Every run must lie below
    // `clusterCount` (0: unchecked) and the runs must end at `highestVcn`.
    // Raises 0x4000D.
    static std::vector<Run> Decode(const uint8_t* pairs, uint32_t byteLength, uint64_t lowestVcn, uint64_t highestVcn,
                                   uint64_t clusterCount);
    static std::vector<uint8_t> Encode(const std::vector<Run>& runs);
    // Divides runs at a VCN: those below it and those from it on (a run
    // across it in two pieces).
    static void Cut(const std::vector<Run>& runs, uint64_t vcn, std::vector<Run>& below, std::vector<Run>& from);
    // How many runs from the front encode in at most `bytes` bytes, the
    // end byte included.
    static size_t Fitting(const std::vector<Run>& runs, uint32_t bytes);
};

// LZNT1: decodes the chunks of one compression unit from `source` into
// `output` (all of it written; what the data does not cover is zero).
// Malformed data ends the unit early, never beyond either buffer.
void DecompressUnit(const uint8_t* source, size_t sourceLength, uint8_t* output, size_t outputLength);

class Attribute {
public:
    Attribute(BaseFileRecord& record, const uint8_t* header) : record_(record), header_(header) {}
    virtual ~Attribute() = default;
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;

    // The reader class a header calls for.
    static std::unique_ptr<Attribute> Create(BaseFileRecord& record, const uint8_t* header);

    const uint8_t* GetHeader() const { return header_; }
    // The header moved inside its record (an attribute before it changed
    // size).
    void Rebase(const uint8_t* header) { header_ = header; }
    uint32_t Type() const;
    uint16_t Flags() const;
    std::u16string Name() const;
    bool IsResident() const;

    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetAllocatedSize() = 0;
    // Reads up to `count` bytes at `offset`, cut at the data size; returns
    // the bytes delivered.
    virtual uint32_t Read(uint64_t offset, uint32_t count, void* buffer) = 0;
    // What Read gives, for a file's data read through its handle: a plain
    // stream reads its pieces of clusters past the block cache, which its
    // data (read once) would only crowd.
    virtual uint32_t ReadData(uint64_t offset, uint32_t count, void* buffer) { return Read(offset, count, buffer); }
    // The bytes as stored on the volume, without decryption (the same as
    // Read for every stream but an encrypted one).
    virtual uint32_t ReadRaw(uint64_t offset, uint32_t count, void* buffer) { return Read(offset, count, buffer); }
    // Writes `count` bytes (zeros for a null buffer) at `offset`, which
    // lies within the initialized data; a write past the end lengthens a
    // plain stream (no room in the record or no clusters left: 0x40004).
    // Returns the bytes written.
    virtual uint32_t Write(uint64_t offset, uint32_t count, const void* buffer);
    // Sets the data size: a resident value within its record, other
    // streams by clusters taken or given back; the bytes a stream gains
    // read as zeros.  Answers the new size.  Sparse, compressed and
    // encrypted streams are not resized (0x4000E).
    virtual uint64_t SetSize(uint64_t size);
    // Reads whole sectors: `offset` and `count` multiples of the sector
    // size (else 0x40001).  Answers the bytes up to the data size; the
    // sectors past it, and bytes at or beyond the initialized size, read
    // as zeros.  A resident value is read as by Read.
    virtual uint32_t ReadAligned(uint64_t offset, uint32_t count, void* buffer);
    // Writes whole sectors straight from the caller's buffer: `offset`,
    // `count` and the buffer's address multiples of the sector size, and a
    // buffer given (else 0x40003; a count of 0 writes nothing).  The stream
    // grows as by Write; a resident value is written as by Write.
    virtual uint32_t WriteAligned(uint64_t offset, uint32_t count, const void* buffer);
    // The volume sector holding a byte.
    virtual uint64_t MapOffset(uint64_t offset);
    // The allocated ranges within [offset, offset + length), clipped to the
    // data size: start -> length.
    virtual void GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges);

protected:
    NTFSDriver& Driver() const;
    BaseFileRecord& record_;
    const uint8_t* header_;
};

class ResAttribute : public Attribute {
public:
    using Attribute::Attribute;
    uint64_t GetSize() override;
    uint64_t GetAllocatedSize() override;
    uint32_t Read(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t Write(uint64_t offset, uint32_t count, const void* buffer) override;
    uint64_t SetSize(uint64_t size) override;

private:
    // Gives the value `length` bytes in its record, which makes room when
    // it is full; false (nothing changed) when it cannot.
    bool GrowInRecord(uint32_t length);
};

class NonresAttribute : public Attribute {
public:
    using Attribute::Attribute;
    uint64_t GetSize() override;
    uint64_t GetAllocatedSize() override;
    uint64_t GetInitializedSize();
    // Lengthens the stream to `size` bytes, taking clusters as needed; the
    // initialized size stays, so the new bytes read as zeros.  Only a
    // stream held in one extent can take more clusters (0x4000E).  When
    // clusters must be taken, enough are taken for `reserve` bytes, so
    // that a stream that grows in small steps stays in few runs.
    void Extend(uint64_t size, uint64_t reserve = 0);
    uint32_t Read(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t ReadData(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t Write(uint64_t offset, uint32_t count, const void* buffer) override;
    // Sectors run by run straight between the volume and the caller's
    // buffer (attribute_aligned.cpp).
    uint32_t ReadAligned(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t WriteAligned(uint64_t offset, uint32_t count, const void* buffer) override;
    uint64_t MapOffset(uint64_t offset) override;
    void GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) override;
    uint64_t SetSize(uint64_t size) override;
    // The clusters' bytes as stored, sizes ignored (holes as zeros), for
    // exports that keep the slack of the last sector.  The range must lie
    // within the allocation (else 0x4000D).
    void ReadStored(uint64_t offset, uint32_t count, uint8_t* out);

protected:
    // `SetSize` whatever the layout flags say.
    uint64_t Resize(uint64_t size);
    // Walks [offset, offset + count) cluster by cluster: the cluster's LCN
    // (all ones in a hole), the offset within it, the bytes there and the
    // bytes before them.
    using ClusterVisit = std::function<void(uint64_t lcn, uint32_t within, uint32_t piece, uint32_t done)>;
    void ForEachCluster(uint64_t offset, uint32_t count, const ClusterVisit& visit);
    // Rewrites the mapping pairs of a stream held in one extent for `runs`
    // (resizing the header in its record); false when the record lacks
    // room.
    bool StoreRuns(const std::vector<Run>& runs, uint64_t clusters);
    // The header of the extent that maps the stream's last cluster.
    const uint8_t* LastExtent(uint64_t clusters);
    // The lowest VCNs of the extents of a stream mapping `clusters`, in
    // order (0x4000D when the chain breaks).
    std::vector<uint64_t> ExtentStarts(uint64_t clusters);
    // Drops the decoded runs after the mapping pairs changed.
    void ForgetRuns();
    // Rewrites the mapping pairs of a later extent for `runs` (those from
    // its lowest VCN on) ending at `clusters`; false when its record lacks
    // room.
    bool StoreLastExtent(const uint8_t* extent, const std::vector<Run>& runs, uint64_t clusters);
    // Stores the runs of a growing stream whose last extent's record has
    // no room for them: that record moves other attributes out, or the
    // extent keeps what fits and new extents take the rest.  False
    // (nothing changed) when no extent can be added; a failure after the
    // first change raises.
    bool GrowAcrossExtents(const uint8_t* last, const std::vector<Run>& runs, uint64_t clusters);
    // The runs of every extent, in VCN order.
    const std::vector<Run>& Runs();
    // The run holding `vcn`; 0x4000D when none does.  Extents are decoded
    // only as far as needed, so that the MFT's own data can be read while
    // its later extents sit in records that data has to provide.
    const Run& FindRun(uint64_t vcn);
    // Plain read over the runs: holes and bytes at or beyond the
    // initialized size read as zeros.  Pieces of clusters go through the
    // block cache unless `cacheParts` is clear.
    uint32_t ReadPlain(uint64_t offset, uint32_t count, uint8_t* buffer, bool cacheParts = true);
    uint8_t CompressionUnitExponent() const;

private:
    // Decodes the next extent; false when there is none.
    bool LoadNextExtent();
    std::vector<Run> runs_;
    uint64_t nextVcn_ = 0;
    bool complete_ = false;
    bool loading_ = false;
};

// Sparse or compressed streams (any bit of 0x80FF): LZNT1 units when a
// compression method and unit are given, else plain reading with holes.
class CompressedAttribute : public NonresAttribute {
public:
    using NonresAttribute::NonresAttribute;
    uint32_t Read(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t ReadData(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t ReadRaw(uint64_t offset, uint32_t count, void* buffer) override;
    // Sparse streams without compression take clusters where a write
    // lands in a hole or past their end (zeroed, then written); the stream
    // grows to the write's end.  Compressed or encrypted streams: 0x40003.
    uint32_t Write(uint64_t offset, uint32_t count, const void* buffer) override;
    // The alignment checks, then Read (decompressing) and Write.
    uint32_t ReadAligned(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t WriteAligned(uint64_t offset, uint32_t count, const void* buffer) override;
    // Size 0 turns the stream into an ordinary one (clusters given back,
    // compression and sparse flags cleared), which this reader then serves
    // as a plain stream; a sparse stream grows by a hole; other sizes:
    // 0x4000C.  Encrypted streams are not resized (0x4000E).
    uint64_t SetSize(uint64_t size) override;
    uint64_t MapOffset(uint64_t offset) override;
    void GetDataRanges(uint64_t offset, uint64_t length, std::map<uint64_t, uint64_t>& ranges) override;

private:
    bool IsPlainSparse() const;
    // Gives the holes among clusters [first, end) clusters (zeroed before
    // they are mapped) and maps the stream up to `span` clusters, the
    // growth a hole; extent by extent, each change written whole with the
    // allocated clusters counted at 0x40.  Too few free clusters: 0x40004
    // before anything changes.
    void FillHoles(uint64_t first, uint64_t end, uint64_t span);
    // Writes the runs [lowest, end) of the extent starting at `lowest`: in
    // place, with room made in its record, or with the runs its record
    // cannot hold in new extents (added before the extent is cut).
    void StoreExtent(uint64_t lowest, const std::vector<Run>& runs, uint64_t end);
    bool HasUnits() const;
    void ReadUnit(uint64_t unitVcn, uint8_t* output);
    uint64_t TruncateToPlain();
    // Set once the stream was truncated to an ordinary one.
    bool plain_ = false;
};

// EFS-encrypted streams, read decrypted with the key the user's
// certificates recover from the file's "$EFS" value (the store and the
// ciphers are the platform's: elsewhere than on Windows decrypting reads
// raise 0x4000E); the raw bytes stay readable for the export of encrypted
// files.  A stream that is also sparse or compressed is never read as
// plain text.
class EncryptedAttribute : public NonresAttribute {
public:
    EncryptedAttribute(BaseFileRecord& record, const uint8_t* header);
    ~EncryptedAttribute() override;
    // Decrypts whole sectors, each with the vector of its offset in the
    // stream; a piece of a sector is cut from the decrypted sector.
    uint32_t Read(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t ReadData(uint64_t offset, uint32_t count, void* buffer) override { return Read(offset, count, buffer); }
    uint32_t ReadRaw(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t Write(uint64_t offset, uint32_t count, const void* buffer) override;
    // The alignment check, then the decrypting read; never written (0x4000E).
    uint32_t ReadAligned(uint64_t offset, uint32_t count, void* buffer) override;
    uint32_t WriteAligned(uint64_t offset, uint32_t count, const void* buffer) override;

private:
    // Recovers the key on the first decrypting read (until one succeeds).
    void PrepareKey();
    // Reads whole sectors as stored at `offset` and decrypts them in place;
    // `direct`: read run by run straight into `out`, past the cache's
    // clusters.
    void ReadSectors(uint64_t offset, uint32_t count, uint8_t* out, bool direct);
    uint32_t DecryptingRead(uint64_t offset, uint32_t count, void* buffer, bool direct);
    std::unique_ptr<EfsKeyStore> store_;
    std::unique_ptr<EfsSectorCipher> cipher_;
};
}  // namespace FsDriver::Ntfs
