// fare-archive-fill: stores a year of one network's ledger records into its archive
// through the store's own insert path, the one an archive run takes (storeRecords, which
// adds each record's totals and proves them), for bench/archive.
//
// Usage: fare-archive-fill LOCATION NETWORK RECORDS
//
// Run in the network folder, after an archive run has made the archive and adopted it.
// RECORDS ledger records (half of them taps, each in its terminal's ledger and its mode's)
// spread over every day of 2026 from 6:00 to 23:00, in the order of their time, at the six
// terminals with the fares the terminal charges; every ledger in generations of 100
// records, as a full ledger between two resets. The ledgers' states say every generation
// was reset, the next one standing empty. Prints, a line each, each ledger with its resets
// and the records they removed, then the sum the terminal ledgers charged.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archiveStore.h"

namespace {

constexpr int STOPS[] = {5001, 7001, 7002, 7003, 7004, 7005};
constexpr int PER_GENERATION = 100;
constexpr std::size_t BATCH = 20000;

std::string twoDigits(int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fare-archive-fill LOCATION NETWORK RECORDS\n");
        return 2;
    }
    const std::string network = argv[2];
    const long long records = std::atoll(argv[3]);
    try {
        std::unique_ptr<archiveStore> store = archiveLocation(argv[1]).store();
        store->openStore(storeAccess::write);
        store->beginWrite(network, "2027-01-01 03:00:00");
        std::mt19937 random(34);
        std::map<std::string, long long> placed;  // records stored in each ledger
        std::vector<archivedRecord> batch;
        long long charged = 0;
        auto put = [&](const std::string &ledger, const paymentData &fields, const std::string &tappedAt) {
            const long long n = placed[ledger]++;
            batch.push_back(archivedRecord{ledger, 1 + n / PER_GENERATION, static_cast<int>(n % PER_GENERATION), fields,
                                           "2027-01-01 03:00:00", tappedAt});
            if (batch.size() >= BATCH) {
                store->storeRecords(network, batch);
                batch.clear();
            }
        };
        const long long taps = records / 2;
        std::tm day{};
        day.tm_year = 126;
        day.tm_mon = 0;
        day.tm_mday = 1;
        day.tm_hour = 12;
        for (int d = 0; d < 365; ++d) {
            std::tm at = day;
            at.tm_mday += d;
            std::mktime(&at);
            const long long first = taps * d / 365, last = taps * (d + 1) / 365;
            std::vector<int> seconds;
            for (long long i = first; i < last; ++i)
                seconds.push_back(6 * 3600 + static_cast<int>(random() % (17 * 3600)));
            std::sort(seconds.begin(), seconds.end());
            for (std::size_t i = 0; i < seconds.size(); ++i) {
                const int hour = seconds[i] / 3600, minute = seconds[i] / 60 % 60, second = seconds[i] % 60;
                const int terminal = STOPS[random() % 6];
                const bool boarding = random() % 10 < 6;
                const int payment = boarding ? (random() % 10 < 9 ? 1050 : 0) : (random() % 3 == 0 ? 200 : 0);
                const int packed =
                    (at.tm_mon + 1) * 100000000 + at.tm_mday * 1000000 + hour * 10000 + minute * 100 + second;
                const paymentData fields{packed, terminal == 5001 ? 1 : 0, boarding ? 1 : 0, payment,
                                         terminal * 10000 + static_cast<int>((first + i) % 10000)};
                const std::string tappedAt = std::to_string(1900 + at.tm_year) + "-" + twoDigits(at.tm_mon + 1) + "-" +
                                             twoDigits(at.tm_mday) + " " + twoDigits(hour) + ":" + twoDigits(minute) +
                                             ":" + twoDigits(second);
                put("paymentData_" + std::to_string(terminal) + ".txt", fields, tappedAt);
                put(terminal == 5001 ? "paymentData_UB.txt" : "paymentData_UM.txt", fields, tappedAt);
                charged += payment;
            }
        }
        store->storeRecords(network, batch);
        // Every generation was reset; the ledger stands empty in the next one.
        std::map<std::string, archivedLedgerState> states;
        for (const char *ledger : LEDGERS) {
            const long long n = placed[ledger];
            const long long generations = (n + PER_GENERATION - 1) / PER_GENERATION;
            states[ledger] = archivedLedgerState{generations, n, generations + 1, 0};
            std::printf("%s %lld %lld\n", ledger, generations, n);
        }
        store->storeStates(network, states, false);
        store->commit();
        std::printf("charged %lld\n", charged);
    } catch (const archiveFailure &f) {
        std::fprintf(stderr, "fare-archive-fill: %s (%s)\n", f.what(), f.where().c_str());
        return 2;
    }
    return 0;
}
