// The one listing of the folder's card files, behind fare-network's listings and the
// check: which entries it names, in what order, and what it reads of each.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "injection.h"
#include "shared/cardFiles.h"
#include "testSupport.h"

class CardFiles : public FolderTest {};

TEST_F(CardFiles, ListsCardNamedEntriesInByteOrderAndTellsThemApart) {
    writeFile("0012", "305140710,0,1,3950,70030000");
    writeFile("B7", "0,0,0,5000,0\ntext after the record");
    writeFile("a1", "not a card");
    writeFile("\xc3\xa9", "0,0,0,1,0");
    writeFile("linked", "0,0,0,20,0");
    ASSERT_EQ(link("linked", "linked2"), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(symlink("0012", "sym"), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    // No card names: the network's own files, hidden files, names with white space.
    writeFile("paymentData_UM.txt", "");
    writeFile("terminalInfo_7003.txt", "70030000");
    writeFile(".hidden", "0,0,0,1,0");
    writeFile("a b", "0,0,0,1,0");

    using state = cardFile::state;
    struct expected {
        std::string name;
        state what;
        int balance;
    };
    auto listed = [](const std::string &prefix, bool otherNames) {
        std::vector<cardFile> cards;
        EXPECT_TRUE(listCardFiles(prefix, otherNames, &cards));
        std::vector<expected> got;
        for (const cardFile &c : cards) got.push_back({c.name, c.what, c.card.balance_t});
        return got;
    };
    auto same = [](const std::vector<expected> &got, const std::vector<expected> &want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name);
            EXPECT_EQ(got[i].what, want[i].what) << got[i].name;
            EXPECT_EQ(got[i].balance, want[i].balance) << got[i].name;
        }
    };
    // A hard-linked file is a card unless another name is looked for; then its record is not read.
    same(listed("", false), {{"0012", state::card, 3950},
                             {"B7", state::card, 5000},
                             {"a1", state::noRecord, 0},
                             {"fifo", state::notRegular, 0},
                             {"linked", state::card, 20},
                             {"linked2", state::card, 20},
                             {"sym", state::notRegular, 0},
                             {"\xc3\xa9", state::card, 1}});
    same(listed("li", true), {{"linked", state::otherNames, 0}, {"linked2", state::otherNames, 0}});
    same(listed("0012", true), {{"0012", state::card, 3950}});
    same(listed("x", true), {});

    // A name that is gone, or a folder, is no entry.
    cardFile entry;
    EXPECT_FALSE(readCardFile("gone", true, &entry));
    EXPECT_FALSE(readCardFile("sub", true, &entry));

    // One that cannot be read says why, for root too, whom no mode keeps out: its opening
    // fails with EACCES, and check, which reads the cards through this listing, names it
    // with that error. strace matches the name as the run opens it, relative to the
    // network folder; it names nothing where strace starts, so strace takes it as given.
    ASSERT_EQ(mkdir("net", 0755), 0);
    ASSERT_EQ(runShell("net", std::string(FARE_NETWORK_BIN) + " init && " + FARE_NETWORK_BIN + " card C1 100").status,
              0);
    const runResult unreadable = runNetworkUnderStrace(
        folder, "-o /dev/null -P C1 -e trace=openat " + injectOption("openat", "error=EACCES"), "-C net check");
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "fare-network: cannot read the folder's files: Permission denied (C1)\n");
}
