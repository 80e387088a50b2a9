// The backup and restore of one file and the raw encrypted transfer under
// Wine, through the file-system stand-in (Wine has no backup interface and
// no raw encrypted access).
#include "control_support.h"

namespace {

using namespace control_support;

// Checks how files and folders are turned into records and rebuilt from them, using real files in
// the fixture's directory. Most tests fill a request, pass it to `control()` and read the outcome
// from `last_error()`; the `record_list` that received a backup then serves as the source of the
// restore. Where the system cannot do the work, `use_standin()` has to come before the request, as
// it decides which system functions are used. Other tests call the read pump and the raw and plain
// copies directly, with byte vectors in place of records.
class Backup : public Control {};

// ---- "BKUP" and "RSTR" -------------------------------------------------------

TEST_F(Backup, BackupFailsWhereTheSystemHasNoBackupInterface) {
    write_file(path(u"data.txt"), "d");
    record_list records;
    the_identifier entry(u"data.txt");
    // A null identifier means the directory object itself, so a file and a folder go through the
    // same failure.
    for (const file_identifier* id : {static_cast<const file_identifier*>(&entry),
                                      static_cast<const file_identifier*>(nullptr)}) {
        records.records.clear();
        backup_request r = {kControlBackup, &records, nullptr, 0, id};
        dir_->control(&r);
        // The stream's failure reaches the splitter as a failed read.
        EXPECT_EQ(dir_->last_error().Code(), Common::kErrorReadFailed);
        // The errors are nested: the outer one is the splitter's, its cause is the item's and
        // carries the hint number, and the innermost is the system's.
        const Common::Error stream = dir_->last_error().GetCause();
        EXPECT_EQ(stream.Code(), Common::kErrorBackupItemFailed);
        EXPECT_EQ(stream.GetNumber("Hints"), 1u);
        EXPECT_EQ(stream.GetCause().Code(), Common::kErrorSystem);
        // The attributes are written and the stream record is started before the first read fails;
        // the times, which come after the stream, are never reached.
        EXPECT_EQ(records.kinds(), (std::vector<uint8_t>{kRecordAttributes, kRecordBackupStream}));
    }
    the_identifier none(u"none.txt");
    backup_request missing = {kControlBackup, &records, nullptr, 0, &none};
    dir_->control(&missing);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    // A missing file is noticed when its attributes are queried, so the error names that call and
    // not one of the backup functions.
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "GetFileAttributesW");
}

TEST_F(Backup, FileWithStreamsAndSecurityIsRestoredToAnotherName) {
    use_standin();
    // The main stream has 20003 bytes and does not fit one block of 16384, so the data crosses a
    // block border, and "end" shows that its last bytes arrive.
    const std::string data(20000, 'q');
    write_file(path(u"source.dat"), data + "end");
    set_distinctive_dacl(path(u"source.dat"));
    put_stream(Long(path(u"source.dat")).substr(4), L"first", "alpha stream");
    put_stream(Long(path(u"source.dat")).substr(4), L"second", std::string(5000, 'z'));
    // The source gets fixed times, so a restored file cannot match them merely because it was
    // created moments later.
    entry_times_request times = {kControlSetEntryTimes, u"source.dat", 1300000000000ull,
                                 1200000000000ull, 0};
    dir_->control(&times);
    ASSERT_TRUE(dir_->ok());

    record_list records;
    the_identifier entry(u"source.dat");
    backup_request backup = {kControlBackup, &records, nullptr, 0, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(records.kinds(),
              (std::vector<uint8_t>{kRecordAttributes, kRecordBackupStream, kRecordTimes}));

    restore_request restore = {kControlRestore, &records, nullptr, 0, 0, 0, u"restored.dat"};
    dir_->control(&restore);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(read_file(path(u"restored.dat")), data + "end");
    EXPECT_EQ(get_stream(path(u"restored.dat"), L"first"), "alpha stream");
    EXPECT_EQ(get_stream(path(u"restored.dat"), L"second"), std::string(5000, 'z'));
    EXPECT_EQ(dacl_text(path(u"restored.dat")), dacl_text(path(u"source.dat")));
    EXPECT_EQ(security_of(path(u"restored.dat"), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION),
              security_of(path(u"source.dat"), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                               DACL_SECURITY_INFORMATION));
    EXPECT_EQ(file_time(path(u"restored.dat"), kWrite), file_time(path(u"source.dat"), kWrite));
    EXPECT_EQ(file_time(path(u"restored.dat"), kCreation), file_time(path(u"source.dat"), kCreation));

    // The same records restored once more, over a read-only file and
    // without the times.
    SetFileAttributesW(W(Long(path(u"restored.dat"))), FILE_ATTRIBUTE_READONLY);
    write_file(path(u"other.dat"), "other");
    // The first restore has read through the list; the index goes back so that the same records
    // can be read again.
    records.next = 0;
    restore_request again = {kControlRestore, &records, nullptr, kRestoreNoTimes, 0, 0, u"other.dat"};
    dir_->control(&again);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(read_file(path(u"other.dat")), data + "end");
    // With kRestoreNoTimes the target does not take over the fixed write time given to the source.
    EXPECT_NE(file_time(path(u"other.dat"), kWrite), file_time(path(u"source.dat"), kWrite));
}

TEST_F(Backup, BackupFlagsShapeTheRecords) {
    use_standin();
    write_file(path(u"f.txt"), "payload");
    put_stream(Long(path(u"f.txt")).substr(4), L"meta", "side");
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"folder"))), nullptr));
    the_identifier file(u"f.txt"), folder(u"folder");
    struct Case {
        const file_identifier* entry;
        uint32_t flags;
        // Record kinds 1, 2 and 5 are attributes, backup stream and times. Leaving out security or
        // data changes the content of the stream record, not the list of records; kBackupDataOnly
        // drops the other two records, and for a folder it leaves nothing at all.
        std::vector<uint8_t> kinds;
        bool has_data, has_alternate, has_security;
    } cases[] = {
        {&file, 0, {1, 2, 5}, true, true, true},
        {&file, kBackupNoSecurity, {1, 2, 5}, true, true, false},
        {&file, kBackupNoDataStreams, {1, 2, 5}, false, true, true},
        {&file, kBackupDataOnly, {2}, true, false, false},
        {&folder, kBackupDataOnly, {}, false, false, false},
        {&folder, 0, {1, 2, 5}, false, false, true},
    };
    for (const Case& c : cases) {
        record_list records;
        backup_request r = {kControlBackup, &records, nullptr, c.flags, c.entry};
        dir_->control(&r);
        ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
        EXPECT_EQ(records.kinds(), c.kinds) << "flags " << c.flags;
        const Bytes* stream = records.find(kRecordBackupStream);
        std::vector<uint32_t> ids;
        // Each entry is a 20-byte header, a name and its data, so the next header lies past all
        // three: "payload" without a name takes 20 + 0 + 7 = 27 bytes. The loop ends when less
        // than a header is left, and it does not run without a stream record.
        for (size_t at = 0; stream && at + 20 <= stream->size();) {
            backup_stream_header h{};
            Common::Layout::ByteView(*stream).Read(at, h);
            ids.push_back(h.stream_id);
            at += 20 + uint64_t(uint32_t(h.name_size)) + uint64_t(h.size);
        }
        auto has = [&](uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        EXPECT_EQ(has(kBackupData), c.has_data) << "flags " << c.flags;
        EXPECT_EQ(has(kBackupAlternateData), c.has_alternate) << "flags " << c.flags;
        EXPECT_EQ(has(kBackupSecurityData), c.has_security) << "flags " << c.flags;
        if (const Bytes* a = records.find(kRecordAttributes)) {
            ASSERT_EQ(a->size(), 4u);
        }
    }
}

TEST_F(Backup, FolderIsRestoredToAnotherName) {
    use_standin();
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"folder"))), nullptr));
    set_distinctive_dacl(path(u"folder"));
    record_list records;
    // This object stands on the folder itself, so the null identifier backs up the folder. The
    // restore goes through the parent and gives only the name "copy"; that it has to become a
    // directory can be learned from the records alone.
    winnt_dir folder(path(u"folder\\"));
    backup_request backup = {kControlBackup, &records, nullptr, 0, nullptr};
    folder.control(&backup);
    ASSERT_TRUE(folder.ok()) << std::hex << folder.last_error().Code();
    restore_request restore = {kControlRestore, &records, nullptr, 0, 0, 0, u"copy"};
    dir_->control(&restore);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_TRUE(GetFileAttributesW(W(Long(path(u"copy")))) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(dacl_text(path(u"copy")), dacl_text(path(u"folder")));
}

// Gives the names in `dir` without "." and "..", sorted because the order of the search depends on
// the file system. A directory that cannot be listed gives the same empty result as an empty one.
std::vector<std::u16string> entries_of(const std::u16string& dir) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(W(Long(dir) + u"*"), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::u16string name = U(fd.cFileName);
        if (name != u"." && name != u"..") names.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// Builds one stream entry by hand. `declared` goes into the header without being compared with
// `data`, so a test can announce more than it supplies. The name is stored with the low byte of
// each character first, and its size counts bytes: 700 characters give 1400.
Bytes stream_bytes(uint32_t id, const std::u16string& name, const Bytes& data, uint64_t declared) {
    Bytes out(20);
    backup_stream_header h{};
    h.stream_id = id;
    h.stream_attributes = 0;
    h.size = declared;
    h.name_size = uint32_t(name.size() * 2);
    Common::Layout::MutableByteView(out).Write(0, h);
    for (char16_t c : name) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST_F(Backup, UntrustedRecordsGiveAClearError) {
    use_standin();
    const Bytes attributes = {0x80, 0, 0, 0};
    const Bytes data = {'o', 'k'};
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, Bytes>> records;
        // Damage inside the stream arrives as a failed item with "corrupted" as its cause. A
        // record that is cut short or absent ends as end of file without a cause, for which 0 is
        // expected.
        uint32_t code;
        uint32_t cause;
    } cases[] = {
        {"unknown stream id",
         {{1, attributes}, {2, stream_bytes(0x4242, u"", data, 2)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"size beyond the data",
         {{1, attributes}, {2, stream_bytes(kBackupData, u"", data, 1u << 30)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"name longer than a stream name",
         {{1, attributes}, {2, stream_bytes(kBackupAlternateData, std::u16string(700, u'n'), data, 2)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"attributes cut short", {{1, Bytes{1, 2}}}, Common::kErrorEndOfFile, 0},
        {"times cut short", {{1, attributes}, {5, Bytes(9, 0)}}, Common::kErrorEndOfFile, 0},
        {"no attributes record", {{2, stream_bytes(kBackupData, u"", data, 2)}},
         Common::kErrorEndOfFile, 0},
    };
    for (const Case& c : cases) {
        record_list records;
        records.records = c.records;
        restore_request r = {kControlRestore, &records, nullptr, 0, 0, 0, u"target.dat"};
        dir_->control(&r);
        EXPECT_EQ(dir_->last_error().Code(), c.code) << c.what;
        EXPECT_EQ(dir_->last_error().GetCause().Code(), c.cause) << c.what;
        // A partly written target may stay behind, but nothing else may, such as a helper file
        // under another name.
        const std::vector<std::u16string> left = entries_of(base_);
        EXPECT_TRUE(left.empty() || left == std::vector<std::u16string>{u"target.dat"}) << c.what;
        // The next case must not find this target; if there is none, the call just fails and its
        // result is ignored.
        DeleteFileW(W(Long(path(u"target.dat"))));
    }
}

TEST_F(Backup, PresentMatchingFileIsAcceptedWithoutWriting) {
    use_standin();
    write_file(path(u"same.txt"), "same bytes");
    record_list records;
    the_identifier entry(u"same.txt");
    backup_request backup = {kControlBackup, &records, nullptr, 0, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok());
    const Bytes& stored = *records.find(kRecordBackupStream);
    Testing::memory_file matching;
    matching.bytes = stored;
    EXPECT_TRUE(backup_stream_matches(&matching, Long(path(u"same.txt")).c_str()));
    // Same length as before, so only comparing the contents can find the difference.
    write_file(path(u"same.txt"), "same bytez");
    // A fresh input, since the first comparison has read from `matching` and moved its position.
    Testing::memory_file changed;
    changed.bytes = stored;
    EXPECT_FALSE(backup_stream_matches(&changed, Long(path(u"same.txt")).c_str()));
}

TEST_F(Backup, CancellingStopsTheBackup) {
    use_standin();
    // 50000 bytes need several reads of 16384, so the backup has more than one point at which the
    // stop can reach it.
    write_file(path(u"c.txt"), std::string(50000, 'c'));
    record_list records;
    cancelling_progress stop(2);
    the_identifier entry(u"c.txt");
    backup_request backup = {kControlBackup, &records, &stop, 0, &entry};
    dir_->control(&backup);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorCancelled);
}

// Counts the reads of the stand-in's backup interface.
int g_backup_reads = 0;
// Must be set before a backup runs through `counting_resolver`, because the counting function
// calls through it without a check.
backup_read_fn g_standin_backup_read = nullptr;

BOOL WINAPI counting_backup_read(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD done, BOOL abort,
                                 BOOL security, LPVOID* context) {
    // The call with `abort` set only ends the read and frees its context, so it is passed on but
    // not counted.
    if (!abort) ++g_backup_reads;
    return g_standin_backup_read(handle, buffer, size, done, abort, security, context);
}

FARPROC counting_resolver(const char* module, const char* name) {
    if (std::strcmp(name, "BackupRead") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(counting_backup_read));
    return from_standin(module, name);
}

TEST_F(Backup, ReadPumpEndsAfterAShortRead) {
    use_standin();
    g_standin_backup_read = reinterpret_cast<backup_read_fn>(
        reinterpret_cast<void*>(GetProcAddress(g_standin, "BackupRead")));
    set_file_entry_resolver(counting_resolver);
    // One 20-byte header and the data: a stream of exactly one block needs a
    // second read that returns nothing; one byte less needs one read.
    struct Case {
        // A full block asks for another read, a shorter one is the last. 16364 + 20 = 16384 gives
        // a full block and then an empty one, which reaches the consumer too; 16363 + 20 = 16383
        // ends at once; 32768 + 20 splits into 16384, 16384 and 20.
        size_t data;
        int reads;
        std::vector<uint32_t> blocks;
    } cases[] = {{16384 - 20, 2, {16384, 0}}, {16384 - 21, 1, {16383}}, {16384 * 2, 3, {16384, 16384, 20}}};
    for (const Case& c : cases) {
        write_file(path(u"pump.dat"), std::string(c.data, 'p'));
        HANDLE h = CreateFileW(W(Long(path(u"pump.dat"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        class block_lengths : public file_backup_stream {
        public:
            void write(const block& data) override { lengths.push_back(data->length()); }
            std::vector<uint32_t> lengths;
        } consumer;
        BackupContext context(nullptr, u"pump", true);
        g_backup_reads = 0;
        // The expected sizes hold only for a stream with a single entry: an alternate stream or
        // security data would add a header and bytes of its own.
        Common::Error e = pump_backup_read(h, &consumer, context, false);
        // Closed before the checks, as a failed ASSERT leaves the test at once.
        CloseHandle(h);
        ASSERT_TRUE(e.IsEmpty()) << std::hex << e.Code();
        EXPECT_EQ(g_backup_reads, c.reads) << c.data;
        EXPECT_EQ(consumer.lengths, c.blocks) << c.data;
    }
}

TEST_F(Backup, TargetThatCannotBeOpenedButMatchesIsAccepted) {
    use_standin();
    write_file(path(u"held.txt"), "held contents");
    record_list records;
    the_identifier entry(u"held.txt");
    backup_request backup = {kControlBackup, &records, nullptr, kBackupNoSecurity, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok());
    // Held open for reading by someone else: the restore cannot open it for
    // writing, but its present streams are the stored ones.
    HANDLE held = CreateFileW(W(Long(path(u"held.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // With security and times left out, acceptance depends on the data streams alone.
    restore_request restore = {kControlRestore, &records, nullptr, kRestoreNoSecurity | kRestoreNoTimes,
                               0, 0, u"held.txt"};
    dir_->control(&restore);
    EXPECT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    // A different present file is not accepted.
    CloseHandle(held);
    // The handle had to be closed first: it shares reading only, so the file could not be
    // rewritten while it was open.
    write_file(path(u"held.txt"), "other contents");
    held = CreateFileW(W(Long(path(u"held.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    records.next = 0;
    dir_->control(&restore);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRestoreItemFailed);
    CloseHandle(held);
    EXPECT_EQ(read_file(path(u"held.txt")), "other contents");
}

// ---- raw encrypted data ----------------------------------------------------

TEST_F(Backup, RawEncryptedDataMovesWithoutDecrypting) {
    const std::string plain = std::string(3000, 'p') + "tail";
    write_file(path(u"enc.txt"), plain);
    // Wine finds the four raw functions but cannot open anything raw.
    set_file_entry_resolver(nullptr);
    {
        Bytes bytes;
        memory_record record(&bytes);
        BackupContext context(nullptr, Long(path(u"enc.txt")).c_str(), true);
        ASSERT_TRUE(raw_encryption_available());
        Common::Error e = export_raw_encrypted(&record, context, Long(path(u"enc.txt")).c_str(), false);
        EXPECT_EQ(e.Code(), Common::kErrorBackupItemFailed);
        // 3 here, where the ordinary backup stream gives 1, so the hint tells the two failures
        // apart.
        EXPECT_EQ(e.GetNumber("Hints"), 3u);
        EXPECT_EQ(e.GetCause().Code(), Common::kErrorOpenFailed);
        EXPECT_STREQ(e.GetCause().GetTextA("function"), "OpenEncryptedFileRawW");
    }
    use_standin();
    ASSERT_TRUE(raw_encryption_available());
    Bytes raw;
    memory_record record(&raw);
    BackupContext context(nullptr, Long(path(u"enc.txt")).c_str(), true);
    ASSERT_TRUE(export_raw_encrypted(&record, context, Long(path(u"enc.txt")).c_str(), false).IsEmpty());
    ASSERT_GT(raw.size(), plain.size());
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "WZTRAW01");
    // Looking for four characters in the last four bytes amounts to comparing the ending.
    EXPECT_EQ(std::string(raw.end() - 4, raw.end()).find("tail"), std::string::npos)
        << "the record holds the raw form, not the plain data";

    Testing::memory_file input;
    input.bytes = raw;
    BackupContext restoring(nullptr, Long(path(u"imported.txt")).c_str(), false);
    ASSERT_TRUE(import_raw_encrypted(&input, restoring, Long(path(u"imported.txt")).c_str(), false).IsEmpty());
    // The import has to undo the raw form and still leave the new file encrypted, so both the
    // contents and the state are checked.
    EXPECT_EQ(read_file(path(u"imported.txt")), plain);
    EXPECT_TRUE(standin_encrypted(path(u"imported.txt")));

    // A stop asked for during the export ends it as cancelled.
    Bytes partial;
    memory_record stopped(&partial);
    cancelling_progress stop(1);
    BackupContext stopping(&stop, Long(path(u"enc.txt")).c_str(), true);
    EXPECT_EQ(export_raw_encrypted(&stopped, stopping, Long(path(u"enc.txt")).c_str(), false).Code(),
              Common::kErrorCancelled);
}

TEST_F(Backup, PlainDataOfAnEncryptedFileIsCopiedBothWays) {
    // An empty file must pass as a copy of nothing. 8209 bytes are twice 4096 with 17 left over,
    // so a buffer of 4096 would end on a partly filled block.
    for (const std::string& text : {std::string(), std::string(4096 * 2 + 17, 'x')}) {
        write_file(path(u"plain.txt"), text);
        HANDLE in = CreateFileW(W(Long(path(u"plain.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        Bytes bytes;
        memory_record record(&bytes);
        BackupContext reading(nullptr, u"p", true);
        ASSERT_TRUE(copy_plain_from_file(in, &record, reading).IsEmpty());
        CloseHandle(in);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);

        // CREATE_ALWAYS empties the file left by the first round, so the second does not start
        // from old contents.
        HANDLE out = CreateFileW(W(Long(path(u"back.txt"))), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
        Testing::memory_file input;
        input.bytes = bytes;
        BackupContext writing(nullptr, u"p", false);
        ASSERT_TRUE(copy_plain_to_file(out, &input, writing).IsEmpty());
        // Opened with share mode 0, the file cannot be opened by `read_file` until this handle is
        // closed.
        CloseHandle(out);
        EXPECT_EQ(read_file(path(u"back.txt")), text);
    }
}


}  // namespace
