/* The floor for a tap: the same console and file work as one tap of the terminal (the
 * dialogue, reading the terminal info, enable, ledger and card files, writing the card,
 * the terminal info and both ledgers, three console lines) with no fare logic, written
 * in C against the C library alone, so that its start-up costs no more than the
 * terminal's. With --durable every file is written to a temporary, flushed, renamed into
 * place, and the folder is flushed once at the end. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { FILE_CAP = 8192 };

static int durable;

/* Reads a whole file into buf, leaving room for one more record; returns its length. */
static size_t readAll(const char *name, char *buf, size_t cap) {
    size_t len = 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    for (ssize_t got; len < cap && (got = read(fd, buf + len, cap - len)) > 0;) len += (size_t)got;
    close(fd);
    return len;
}

static void writeAll(const char *name, const char *text, size_t len) {
    char target[64];
    snprintf(target, sizeof target, durable ? ".%s.tmp" : "%s", name);
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, text, len) != (ssize_t)len) _exit(2);
    if (durable && fsync(fd) != 0) _exit(2);
    close(fd);
    if (durable && rename(target, name) != 0) _exit(2);
}

int main(int argc, char **argv) {
    static char mode[FILE_CAP + 64], own[FILE_CAP + 64], scratch[FILE_CAP];
    durable = argc > 1 && strcmp(argv[1], "--durable") == 0;
    setvbuf(stdout, NULL, _IOFBF, 0);
    puts("***Please,Input CardNumber And TerminalNumber For Execution***");
    fputs("CardNumber: ", stdout);
    fflush(stdout);
    char card[20];
    int terminal = 0;
    if (scanf("%19s", card) != 1) return 2;
    fputs("TerminalNumber: ", stdout);
    fflush(stdout);
    if (scanf("%d", &terminal) != 1) return 2;
    char infoName[32], terminalName[32], text[64];
    snprintf(infoName, sizeof infoName, "terminalInfo_%d.txt", terminal);
    snprintf(terminalName, sizeof terminalName, "paymentData_%d.txt", terminal);
    const char *modeName = terminal == 5001 ? "paymentData_UB.txt" : "paymentData_UM.txt";
    size_t len = readAll(infoName, scratch, sizeof scratch - 1);
    scratch[len] = '\0';
    long info = atol(scratch);
    size_t modeLen = readAll(modeName, mode, FILE_CAP);
    size_t ownLen = readAll(terminalName, own, FILE_CAP);
    readAll("enable.txt", scratch, sizeof scratch);
    readAll(card, scratch, sizeof scratch);
    char record[64];
    int recordLen = snprintf(record, sizeof record, "305140710,0,1,1050,%ld\n", info);
    memcpy(mode + modeLen, record, (size_t)recordLen);
    memcpy(own + ownLen, record, (size_t)recordLen);
    writeAll(card, text, (size_t)snprintf(text, sizeof text, "305140710,0,1,3950,%ld", info));
    writeAll(infoName, text, (size_t)snprintf(text, sizeof text, "%ld", info + 1));
    writeAll(modeName, mode, modeLen + (size_t)recordLen);
    writeAll(terminalName, own, ownLen + (size_t)recordLen);
    if (durable) {
        int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0) return 2;
        close(dir);
    }
    puts("SOUND: PASS!!");
    puts("MONITOR: PASS BRO.");
    printf("REMAIN: %d \n", 3950);
    return 0;
}
