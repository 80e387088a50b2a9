// The back-end's error values: catalog texts for every message, and the
// cause made from a failing status of the raw disk library.
#include <gtest/gtest.h>

#include "engine/windows/drive_errors.h"
#include "support/catalog_fixture.h"

namespace {

using namespace Engine;

// The listed cases pin exact codes and texts. kDriveCount and kDoneLibrary share code 0x100008, so
// only the text tells those two apart.
TEST(DriveErrors, EveryMessageHasItsCodeAndText) {
    Testing::EnsureProductCatalog();
    const struct {
        DriveMessage message;
        uint32_t code;
        const char16_t* text;
    } cases[] = {
        {DriveMessage::kDriveCount, 0x100008, u"Failed to obtain the snapshot manager drives count."},
        {DriveMessage::kDoneLibrary, 0x100008, u"Failed to de-initialize the snapshot manager library."},
        {DriveMessage::kOffline, 0x100403, u"I/O object 'SimpleDisk' is offline."},
        {DriveMessage::kWriteFailed, 0x1000DA, u"Failed to write the snapshot manager drive."},
        {DriveMessage::kLock, 0x100003, u"Failed to lock the snapshot manager drive."},
        {DriveMessage::kCrc, 0x100155, u"CRC error"},
    };
    for (const auto& c : cases) {
        const Common::Error e = DriveError(1, 2, c.message);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetText(), std::u16string(c.text));
    }
    // Walks the numeric values from 0 up to kTransferTooLarge, so a value added below that bound
    // without a code or text fails here, while one added after it needs the bound moved.
    for (uint32_t m = 0; m <= uint32_t(DriveMessage::kTransferTooLarge); ++m) {
        SCOPED_TRACE(m);
        EXPECT_NE(DriveMessageCode(DriveMessage(m)), 0u);
        // Asserts instead of expecting, since the next check reads the first character through
        // this pointer.
        ASSERT_NE(DriveMessageText(DriveMessage(m)), nullptr);
        EXPECT_NE(DriveMessageText(DriveMessage(m))[0], u'\0');
    }
}

// Checks a chain of exactly two errors: the drive error on top, under it the status kept as the
// number "code", and nothing below.
TEST(DriveErrors, StatusBecomesACodeNineCause) {
    Testing::EnsureProductCatalog();
    const Common::Error error = DriveStatusError(1, 2, DriveMessage::kReadFailed, 0xE0000005);
    EXPECT_EQ(error.GetCode(), uint32_t(kErrDriveRead));
    const Common::Error cause = error.GetCause();
    EXPECT_EQ(cause.GetCode(), uint32_t(Common::kErrorNtStatus));
    EXPECT_EQ(cause.GetNumber("code"), 0xE0000005u);
    EXPECT_FALSE(cause.GetText().empty());
    EXPECT_TRUE(cause.GetCause().IsEmpty());
}

TEST(DriveErrors, CrcStatusCarriesTheCrcError) {
    Testing::EnsureProductCatalog();
    const Common::Error cause = LibraryStatusCause(kStatusCrcError);
    EXPECT_EQ(cause.GetCode(), uint32_t(Common::kErrorNtStatus));
    EXPECT_EQ(cause.GetNumber("code"), uint64_t(kStatusCrcError));
    // An unknown status carries the system's text of it first.
    Common::Error crc = cause.GetCause();
    while (!crc.IsEmpty() && crc.GetCode() != kErrDriveCrc) crc = crc.GetCause();
    // The walk above ends on the CRC error or on the empty error past the chain's end; the test
    // stops here in the second case.
    ASSERT_FALSE(crc.IsEmpty());
    EXPECT_EQ(crc.GetText(), u"CRC error");
}

}  // namespace
