// A structured fuzzer of the commit. It lays out networks with fare-network init and runs
// random sequences of operations on them: taps of fare-terminal at random terminals with
// random cards (boardings, alightings, transfers, refusals), top-ups, corrections, retired
// cards and moved balances, issued cards and maintenance resets. Every run is recorded with strace and replayed on the
// disk model (diskModel.h), which so knows what of the folder is durable at each call. Now and then one run is
// interrupted at a random call of it: killed there, made to fail there with an I/O error, or cut off by a power cut
// after it (a random folder of those the disk model gives at that point, laid out as the disk after a reboot, with
// another boot id). The next run settles the folder (fare-network show), which must then be the folder before or after
// the interrupted run, and fare-network check must find no fault in it.
//
// It is seeded: each sequence takes its own seed from the run's seed and its number, so
// that a failure names the one sequence to run again (--seed S --sequence N). Nothing
// depends on timing but how many sequences a run gets through; every child has a time
// limit.
//
//   fare_commit_fuzz [--seconds N] [--seed S] [--sequence N]
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diskModel.h"
#include "injection.h"
#include "shared/record.h"
#include "testSupport.h"

namespace {

// The text with every from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The command line's settings.
double fuzzSeconds = 15;
unsigned long long fuzzSeed = 0;
long long onlySequence = -1;

const std::string TERMINAL = FARE_TERMINAL_BIN;
const std::string FARE_NETWORK = FARE_NETWORK_BIN;
const int TERMINALS[] = {5001, 7001, 7002, 7003, 7004, 7005};

struct figures {
    long long sequences = 0, runs = 0, kills = 0, errors = 0, powerCuts = 0;
};

// One run of a program in the folder.
struct operation {
    bool terminal;      // fare-terminal with input, or fare-network with arguments
    std::string words;  // the terminal's input line, or fare-network's arguments
    std::string shown() const { return (terminal ? "tap " : "fare-network ") + words; }
};

enum class interruption { none, kill, ioError, powerCut };

// What a recorded run left: its status, its output and its calls.
struct recorded {
    runResult result;
    std::vector<systemCall> calls;
};

class sequence {
public:
    sequence(unsigned long long seed, long long number, figures *counted)
        : random_(seed), number_(number), counted_(counted) {
        slots_ = std::vector<int>{2, 3, 4, 16}[pick(4)];
        char tmpl[] = "/tmp/fare-commit-fuzz-XXXXXX";
        work_ = mkdtemp(tmpl);
        dir_ = work_ + "/network";
        std::filesystem::create_directory(dir_);
        archive_ = work_ + "/archive.sqlite";
        now_ = 1798761600 + static_cast<std::time_t>(pick(365)) * 86400 + static_cast<std::time_t>(pick(86400));
    }
    ~sequence() { std::filesystem::remove_all(work_); }

    // Runs the sequence; returns false, with the failure reported, when a run went wrong.
    bool run(int length) {
        // The network as init lays it out, taken as durable: the disk model starts there.
        // Its archive is SQLite's, outside the folder; a first archive run stopped before its
        // tables leaves an empty database, which check and report take as no archive yet.
        if (!plain({false, "init"}) || !plain({false, "card 0012 20000"}) || !plain({false, "card 1001 9000"}) ||
            !plain({false, "card 3003 300"}))
            return false;
        cards_ = {"0012", "1001", "3003"};
        model_ = std::make_unique<fileSystemModel>(folderSnapshot(dir_, true));
        for (int step = 0; step < length; ++step) {
            if (pending_.empty()) choose();
            operation next = pending_.front();
            pending_.erase(pending_.begin());
            std::size_t kind = pick(10);
            interruption how = kind < 6 ? interruption::none
                                        : (kind == 6 ? interruption::kill
                                                     : (kind == 7 ? interruption::ioError : interruption::powerCut));
            if (!(how == interruption::none ? plain(next) : interrupted(next, how))) return false;
        }
        return checked();
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string moment() const {
        std::tm utc{};
        gmtime_r(&now_, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
        return text;
    }

    // The next operations, at random: a tap, often by the card that tapped last so that
    // trips end and transfer; a top-up; a correction; a card retired, its balance often
    // moved; a card issued; a maintenance reset.
    void choose() {
        std::size_t what = pick(100);
        if (what < 70) {
            std::string card = !last_.empty() && pick(2) == 0 ? last_ : cards_[pick(cards_.size())];
            if (pick(20) == 0) card = "4321";  // no such card
            int terminal = pick(25) == 0 ? 7009 : TERMINALS[pick(6)];
            pending_.push_back({true, card + " " + std::to_string(terminal)});
            last_ = card;
        } else if (what < 80) {
            pending_.push_back({false, "topup " + cards_[pick(cards_.size())] + " " + std::to_string(1 + pick(3000))});
        } else if (what < 83) {
            // A correction either way; one that would take a balance below 0 is refused.
            const long long amount = static_cast<long long>(pick(3000)) - 1500;
            pending_.push_back({false, "correct " + cards_[pick(cards_.size())] + " " +
                                           std::to_string(amount == 0 ? 1 : amount) + " fuzz"});
        } else if (what < 85) {
            // A card retired (refused while it is aboard), often with its balance moved to a
            // new card; a retired number stays among the cards that tap, and is refused.
            std::string to = std::to_string(6000 + pick(20));
            if (std::find(cards_.begin(), cards_.end(), to) == cards_.end()) cards_.push_back(to);
            pending_.push_back({false, "retire " + cards_[pick(cards_.size())] + (pick(3) == 0 ? "" : " --to " + to)});
        } else if (what < 88) {
            std::string card = std::to_string(5000 + pick(20));
            if (std::find(cards_.begin(), cards_.end(), card) == cards_.end()) cards_.push_back(card);
            pending_.push_back({false, "card " + card + " " + std::to_string(pick(8000)) + " --force"});
        } else {
            pending_.push_back({false, "maintenance on"});
            for (std::size_t n = 1 + pick(2); n > 0; --n)
                pending_.push_back({true, "x " + std::to_string(TERMINALS[pick(6)])});
            pending_.push_back({false, "maintenance off"});
        }
    }

    // Runs op under strace in the folder (or in dir), with strace's extra options.
    recorded record(const operation &op, const std::string &options, const std::string &dir,
                    const std::string &archive) {
        std::string log = work_ + "/trace";
        std::string command = "FARE_TEST_NOW='" + moment() + "' FARE_TEST_LOG_SLOTS=" + std::to_string(slots_) +
                              " FARE_TEST_BOOT_ID=fuzz-boot-" + std::to_string(boot_) + " " +
                              underStrace("-xx -s 1000000 -o " + log + " " + options + " -e trace=" + TRACED) + " " +
                              (op.terminal ? TERMINAL : FARE_NETWORK + " --archive " + archive + " " + op.words);
        recorded r{runShell(dir, command, op.terminal ? op.words + "\n" : ""), {}};
        r.calls = parseTrace(readFile(log));
        std::filesystem::remove(log);
        ++counted_->runs;
        return r;
    }

    // A run in the folder whose calls the disk model follows.
    recorded followed(const operation &op, const std::string &options = "") {
        history_.push_back(op.shown() + (options.empty() ? "" : "   [" + options + "]"));
        recorded r = record(op, options, dir_, archive_);
        for (const systemCall &call : r.calls) model_->apply(call);
        return r;
    }

    bool fail(const std::string &what) {
        std::string text = "commit fuzz: " + what + "\nreplay: fare_commit_fuzz --seed " + std::to_string(fuzzSeed) +
                           " --sequence " + std::to_string(number_) + "\nthe sequence (log of " +
                           std::to_string(slots_) + " slots):\n";
        for (const std::string &line : history_) text += "  " + line + "\n";
        ADD_FAILURE() << text;
        return false;
    }

    // A run that is not interrupted: the disk model must follow it.
    bool plain(const operation &op) {
        now_ += 3 + static_cast<std::time_t>(pick(pick(8) == 0 ? 7200 : 300));
        recorded r = model_ ? followed(op) : recorded{};
        if (!model_) {
            history_.push_back(op.shown());
            r = record(op, "", dir_, archive_);
        }
        if (r.result.status > 2) return fail(op.shown() + " ended with status " + std::to_string(r.result.status));
        if (model_ && model_->currentFolder() != folderSnapshot(dir_, true))
            return fail("the disk model does not follow " + op.shown());
        return true;
    }

    // The interrupted run, the settling run after it, and the check.
    bool interrupted(const operation &op, interruption how) {
        now_ += 3 + static_cast<std::time_t>(pick(300));
        const snapshot before = withoutLog(folderSnapshot(dir_));
        snapshot after;
        std::string options;
        if (how != interruption::powerCut) {
            // The same run undisturbed, in a copy of the folder and the archive, gives the
            // folder after it and the calls to choose from.
            std::string copy = freshFolder(folderSnapshot(dir_, true)), archiveCopy = copy + ".sqlite";
            if (std::filesystem::exists(archive_)) std::filesystem::copy_file(archive_, archiveCopy);
            // The folder records where its books are: the copy's are the archive's copy, and
            // the folder after the run names the real archive again.
            const std::string books = copy + "/" + BOOKS_LOCATION_FILE;
            if (std::filesystem::exists(books)) writeFile(books, replaced(readFile(books), archive_, archiveCopy));
            recorded undisturbed = record(op, "", copy, archiveCopy);
            after = withoutLog(folderSnapshot(copy));
            if (after.count(BOOKS_LOCATION_FILE) != 0)
                after[BOOKS_LOCATION_FILE] = replaced(after[BOOKS_LOCATION_FILE], archiveCopy, archive_);
            std::filesystem::remove_all(copy);
            std::filesystem::remove(archiveCopy);
            if (undisturbed.calls.empty()) return fail("no call traced in " + op.shown());
            std::size_t at = pick(undisturbed.calls.size());
            int nth = 0;
            for (std::size_t i = 0; i <= at; ++i) nth += undisturbed.calls[i].name == undisturbed.calls[at].name;
            options =
                injectOption(undisturbed.calls[at].name, how == interruption::kill ? "signal=KILL" : "error=EIO", nth);
            ++(how == interruption::kill ? counted_->kills : counted_->errors);
            followed(op, options);
        } else {
            // The run goes through; the power goes after a random call of it that changed
            // the folder, leaving a random one of the folders the disk model gives then.
            history_.push_back(op.shown());
            recorded r = record(op, "", dir_, archive_);
            after = withoutLog(folderSnapshot(dir_));
            std::vector<std::size_t> points;
            fileSystemModel atTheCut = *model_;
            for (std::size_t i = 0; i < r.calls.size(); ++i)
                if (atTheCut.apply(r.calls[i])) points.push_back(i);
            if (points.empty()) return true;  // nothing to cut: the run changed nothing
            std::size_t cut = points[pick(points.size())];
            for (std::size_t i = 0; i <= cut; ++i) model_->apply(r.calls[i]);
            std::set<snapshot> states;
            model_->crashStates(&states);
            auto chosen = states.begin();
            std::advance(chosen, static_cast<long>(pick(states.size())));
            history_.back() += "   [power cut after call " + std::to_string(cut) + " (" + r.calls[cut].name +
                               "), state " + std::to_string(std::distance(states.begin(), chosen)) + " of " +
                               std::to_string(states.size()) + "]";
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directory(dir_);
            for (const auto &[name, text] : *chosen) writeFile(dir_ + "/" + name, text);
            model_ = std::make_unique<fileSystemModel>(*chosen);
            ++boot_;
            ++counted_->powerCuts;
        }
        recorded settled = followed({false, "show"});
        if (settled.result.status != 0)
            return fail("the run after the interruption failed (" + std::to_string(settled.result.status) +
                        "): " + settled.result.err);
        snapshot now = withoutLog(folderSnapshot(dir_));
        if (now != before && now != after)
            return fail(
                "the folder after settling is neither the folder before nor after the interrupted run\n"
                "before:\n" +
                describe(before) + "after:\n" + describe(after) + "settled:\n" + describe(now));
        return checked();
    }

    bool checked() {
        recorded r = followed({false, "check"});
        if (r.result.status != 0 || r.result.out.find("check: no faults") == std::string::npos ||
            r.result.out.find("fault:") != std::string::npos)
            return fail("check found a fault (status " + std::to_string(r.result.status) + "):\n" + r.result.out +
                        r.result.err);
        return true;
    }

    std::mt19937_64 random_;
    long long number_;
    figures *counted_;
    int slots_ = 4;
    std::string work_, dir_, archive_;
    std::time_t now_;
    int boot_ = 0;
    std::unique_ptr<fileSystemModel> model_;
    std::vector<std::string> cards_;
    std::string last_;
    std::vector<operation> pending_;
    std::vector<std::string> history_;
};

TEST(CommitFuzz, EveryInterruptedRunSettlesBeforeOrAfterAndChecksClean) {
    std::printf("commit fuzz: seed %llu, %.0f s\n", fuzzSeed, fuzzSeconds);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    figures counted;
    for (long long n = onlySequence < 0 ? 0 : onlySequence; onlySequence < 0 || n == onlySequence; ++n) {
        if (onlySequence < 0 && elapsed() >= fuzzSeconds) break;
        std::seed_seq seeds{static_cast<unsigned>(fuzzSeed), static_cast<unsigned>(fuzzSeed >> 32),
                            static_cast<unsigned>(n)};
        std::mt19937_64 seeded(seeds);
        sequence s(seeded(), n, &counted);
        ++counted.sequences;
        if (!s.run(12 + static_cast<int>(seeded() % 13))) break;
    }
    double seconds = elapsed();
    std::printf(
        "commit fuzz: %lld sequences, %lld runs (%.1f a second), %lld killed, %lld failed with EIO, "
        "%lld power cuts, in %.0f s\n",
        counted.sequences, counted.runs, static_cast<double>(counted.runs) / seconds, counted.kills, counted.errors,
        counted.powerCuts, seconds);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    fuzzSeed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--seconds") {
            fuzzSeconds = std::atof(argv[i + 1]);
        } else if (option == "--seed") {
            fuzzSeed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (option == "--sequence") {
            onlySequence = std::atoll(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: fare_commit_fuzz [--seconds N] [--seed S] [--sequence N]\n");
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
