// The tap rules of the audit behind fare-network check, on ledgers made in memory: the metro mode ledger's
// tails of the station ledgers are told apart even among identical records.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audit/audit.h"

TEST(MetroModeLedger, TailsAreFoundAmongIdenticalRecords) {
    auto ledger = [](const char *name, std::vector<paymentData> records) {
        auto l = std::make_unique<ledgerEntry>();
        l->name = name;
        l->count = static_cast<int>(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) l->table[i] = records[i];
        return l;
    };
    const paymentData x{305140000, 0, 1, 0, 50010003};  // the same transfer boarding at two stations
    const paymentData y{305140010, 0, 0, 300, 70020001};
    const paymentData z{305140020, 0, 1, 1050, 70030000};
    auto s1 = ledger("paymentData_7001.txt", {x});
    auto s2 = ledger("paymentData_7002.txt", {x, y, x});
    auto s3 = ledger("paymentData_7003.txt", {z});
    auto s4 = ledger("paymentData_7004.txt", {});
    auto s5 = ledger("paymentData_7005.txt", {});
    const ledgerEntry *stations[5] = {s1.get(), s2.get(), s3.get(), s4.get(), s5.get()};
    struct modeCase {
        std::vector<paymentData> records;
        bool tails;
    };
    for (const modeCase &c :
         {modeCase{{}, true}, modeCase{{y, x}, true}, modeCase{{x, y, x}, true}, modeCase{{x, y, z, x}, true},
          modeCase{{x, y, x, x}, true}, modeCase{{z}, true}, modeCase{{x, x}, true}, modeCase{{y, x, x, x}, false},
          modeCase{{x, z, y}, false}, modeCase{{y}, false}, modeCase{{x, z, x, y}, false}}) {
        auto mode = ledger("paymentData_UM.txt", c.records);
        EXPECT_EQ(metroLedgerIsTails(*mode, stations), c.tails) << c.records.size();
    }
}
