/* The physical limit of a durable tap, the yardstick of bench/run: one process that writes
 * one record of 2 KB over a file laid out beforehand (as a tap writes its record over a
 * slot of the commit's log) and flushes it once (fdatasync), with the C library alone,
 * linked as the terminal is. With --empty it does nothing at all: the least that any
 * process of this machine costs. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { RECORD_BYTES = 2048 };

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--empty") == 0) return 0;
    static char record[RECORD_BYTES];
    memset(record, 'r', sizeof record);
    int fd = open(argc > 1 ? argv[1] : ".fare-bench-limit", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, record, sizeof record, 0) != (ssize_t)sizeof record || fdatasync(fd) != 0) return 2;
    return close(fd) == 0 ? 0 : 2;
}
