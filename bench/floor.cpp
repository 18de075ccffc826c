// The floor for a tap: the same console and file work as one tap of the terminal (the
// dialogue, reading the terminal info, enable, ledger and card files, writing the card,
// the terminal info and both ledgers, three console lines) with no fare logic. With
// --durable every file is written to a temporary, flushed, renamed into place, and the
// folder is flushed once at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string readAll(const char *name) {
    std::string text;
    int fd = open(name, O_RDONLY);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

bool durable = false;

void writeAll(const std::string &name, const std::string &text) {
    std::string target = durable ? "." + name + ".tmp" : name;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(2);
    if (durable && fsync(fd) != 0) _exit(2);
    close(fd);
    if (durable && rename(target.c_str(), name.c_str()) != 0) _exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    durable = argc > 1 && std::strcmp(argv[1], "--durable") == 0;
    std::setvbuf(stdout, nullptr, _IOFBF, 0);
    std::puts("***Please,Input CardNumber And TerminalNumber For Execution***");
    std::fputs("CardNumber: ", stdout);
    std::fflush(stdout);
    char card[20];
    int terminal = 0;
    if (std::scanf("%19s", card) != 1) return 2;
    std::fputs("TerminalNumber: ", stdout);
    std::fflush(stdout);
    if (std::scanf("%d", &terminal) != 1) return 2;
    std::string infoName = "terminalInfo_" + std::to_string(terminal) + ".txt";
    std::string modeName = terminal == 5001 ? "paymentData_UB.txt" : "paymentData_UM.txt";
    std::string terminalName = "paymentData_" + std::to_string(terminal) + ".txt";
    long info = std::atol(readAll(infoName.c_str()).c_str());
    std::string mode = readAll(modeName.c_str());
    std::string own = readAll(terminalName.c_str());
    readAll("enable.txt");
    readAll(card);
    std::string record = "305140710,0,1,1050," + std::to_string(info) + "\n";
    writeAll(card, "305140710,0,1,3950," + std::to_string(info));
    writeAll(infoName, std::to_string(info + 1));
    writeAll(modeName, mode + record);
    writeAll(terminalName, own + record);
    if (durable) {
        int dir = open(".", O_RDONLY | O_DIRECTORY);
        if (dir < 0 || fsync(dir) != 0) return 2;
        close(dir);
    }
    std::puts("SOUND: PASS!!");
    std::puts("MONITOR: PASS BRO.");
    std::printf("REMAIN: %d \n", 3950);
    return 0;
}
