// The disk service's texts: disk numbers from service names, access paths
// from drive hints, and the service's volume type and stripe size.
#include <gtest/gtest.h>

#include <string>

#include "fdisk/ldm/vds_text.h"

namespace Fdisk {
namespace {

TEST(VdsText, DiskNumberOnlyFromLongNamesEndingInDigits) {
    struct Case {
        const char16_t* name;
        size_t capacity;
        bool found;
        uint32_t number;
    } cases[] = {
        {u"\\\\?\\PhysicalDrive1", 64, true, 1},
        {u"\\\\?\\PhysicalDrive12", 64, true, 12},
        {u"\\\\?\\PhysicalDrive4294967295", 64, true, 4294967295u},
        {u"\\\\?\\PhysicalDrive4294967296", 64, false, 0},     // does not fit 32 bits
        {u"\\\\?\\PhysicalDrive", 64, false, 0},              // no digits
        {u"\\\\?\\PhysicalDriveX", 64, false, 0},             // a non-digit tail
        {u"PhysicalDrive1", 64, false, 0},                    // 14 units
        {u"0123456789abcde1", 64, true, 1},                   // 16 units: long enough
        {u"0123456789abcd1", 64, false, 0},                   // 15 units: too short
        {u"\\\\?\\PhysicalDrive12", 18, true, 1},             // read no further than the capacity
        {u"\\\\?\\PhysicalDrive12", 10, false, 0},
        {nullptr, 64, false, 0},
    };
    for (const Case& c : cases) {
        const auto number = VdsDiskNumberFromName(c.name, c.capacity);
        ASSERT_EQ(number.has_value(), c.found) << (c.name ? std::u16string(c.name).size() : 0) << " " << c.capacity;
        if (c.found) {
            EXPECT_EQ(*number, c.number);
        }
    }
}

TEST(VdsText, DiskNumberReadsAnUnterminatedNameOnlyWithinItsCapacity) {
    // 20 units, no terminator: a read past them would be caught by the sanitizer.
    const char16_t name[20] = {u'\\', u'\\', u'?', u'\\', u'P', u'h', u'y', u's', u'i', u'c',
                               u'a',  u'l',  u'D', u'r',  u'i', u'v', u'e', u'7', u'0', u'3'};
    const auto number = VdsDiskNumberFromName(name, 20);
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(*number, 703u);
}

TEST(VdsText, AccessPathEndsInColonBackslashWithoutDoublingTheColon) {
    struct Case {
        const char* hint;
        const char* path;
    } cases[] = {
        {"E", "E:\\"},
        {"E:", "E:\\"},          // was "E::\", which the service refuses
        {"E:\\", "E:\\"},
        {"D:\\mnt\\x", "D:\\mnt\\x"},
    };
    for (const Case& c : cases) EXPECT_EQ(VdsAccessPathText(c.hint), c.path) << c.hint;
}

TEST(VdsText, VolumeTypeAndStripeByDynamicType) {
    struct Case {
        uint32_t ldmType, refusal, vdsType, stripe;
    } cases[] = {
        {2, 0, 10, 0},      {3, 0, 11, 0},      {4, 0, 12, 0x10000}, {5, 0, 13, 0},
        {6, 0, 14, 0x10000}, {7, 0, 14, 0x10000}, {8, 0x109012, 0, 0},  {1, 0x10900E, 0, 0},
        {0, 0x10900E, 0, 0}, {9, 0x10900E, 0, 0},
    };
    for (const Case& c : cases) {
        VdsVolumeShape shape;
        EXPECT_EQ(VdsVolumeShapeFor(c.ldmType, shape), c.refusal) << c.ldmType;
        if (c.refusal) continue;
        EXPECT_EQ(shape.type, c.vdsType) << c.ldmType;
        EXPECT_EQ(shape.stripeBytes, c.stripe) << c.ldmType;
    }
}

}  // namespace
}  // namespace Fdisk
