// Status names: one stable short name per status and per cause.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "patch/status.h"

// Pins the wording that patch_status_name and patch_cause_name return, so a reworded, swapped or
// shared name fails here. Both tests put the names in a set, whose insert reports a repeat.
// Numbers outside the known ones give "unknown status" for a status but an empty string for a
// cause.
TEST(StatusName, EveryStatusHasItsOwnName) {
    struct Case {
        int32_t status;
        const char* name;
    };
    const Case cases[] = {
        {PATCH_OK, "ok"},
        {PATCH_ERR_ARGS, "missing argument"},
        {PATCH_ERR_MEMORY, "out of memory"},
        {PATCH_ERR_FILE, "file error"},
        {PATCH_ERR_TOO_LARGE, "inputs too large"},
        {PATCH_ERR_DATA, "short input or undecodable delta"},
        {PATCH_ERR_CORRUPT, "corrupt patch"},
        {PATCH_ERR_RESERVED, "reserved word set"},
        {PATCH_ERR_PACKAGE, "package error"},
        {PATCH_ERR_WRONG_OLD, "wrong old file or layer-2 bytes left over"},
        {PATCH_ERR_DESCRIPTOR, "inconsistent package descriptor"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        EXPECT_STREQ(patch_status_name(c.status), c.name) << c.status;
        EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    }
    // INT32_MIN has no positive counterpart in int32_t, so a lookup that negates the status first
    // would overflow on it.
    for (int32_t other : {-10, -12, 1, 2, 20, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(patch_status_name(other), "unknown status") << other;
}

TEST(StatusName, CausesTellSharedNumbersApart) {
    std::set<std::string> seen;
    // Relies on the causes being consecutive. One appended after PATCH_CAUSE_SHORT_INPUT escapes
    // this loop, but gets caught by the + 1 check below once it has a name.
    for (int32_t cause = PATCH_CAUSE_OLD_LENGTH; cause <= PATCH_CAUSE_SHORT_INPUT; ++cause) {
        std::string name = patch_cause_name(cause);
        EXPECT_FALSE(name.empty()) << cause;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_STREQ(patch_cause_name(PATCH_CAUSE_NONE), "");
    EXPECT_STREQ(patch_cause_name(-1), "");
    EXPECT_STREQ(patch_cause_name(PATCH_CAUSE_SHORT_INPUT + 1), "");
    EXPECT_STREQ(patch_cause_name(PATCH_CAUSE_LAYER2_LEFTOVER), "layer-2 bytes left over");
    EXPECT_STREQ(patch_cause_name(PATCH_CAUSE_OLD_CRC), "old file CRC-32 differs");
}
