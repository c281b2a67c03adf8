/*
 * Checks that messages shown on a page keep only the last name of a machine path, while web
 * addresses, board links and ordinary slashes stay unchanged.
 */
#include "QtPrinters.h"
#include "common/Paths.h"

#include <gtest/gtest.h>

namespace {

TEST(PathsTest, PageTextsLoseTheMachinesFolders)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // A closing slash stays with the last folder name, so /srv/px/confs/ becomes confs/.
    const Case cases[] = {
        {"Path not found: /srv/px/confs/12", "Path not found: 12"},
        {"Cannot rename /home/px/bin/PARLORIX.DB (busy)", "Cannot rename PARLORIX.DB (busy)"},
        {"folder (/srv/px/confs/) missing", "folder (confs/) missing"},
        {"File not found: \"/tmp/x/a.htm\"", "File not found: \"a.htm\""},
        {"see http://example.org/a/b/c and /~main/read/3", "see http://example.org/a/b/c and /~main/read/3"},
        {"a/b/c and 1/2 and /single", "a/b/c and 1/2 and /single"},
        {"no paths at all", "no paths at all"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Paths::withoutMachinePaths(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

}   // namespace
